#pragma once
// Keeps one virtual camera supplied with pictures and holds the slot's microphone device.
// The camera is reached either through the slot's shared section (when the camera side made
// it with version 6) or, otherwise, through the camera device's frame control call.

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/ipc/device_file.h"
#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "common/platform/zero_pages.h"
#include "output/camera_output_api.h"
#include "output/device_contract.h"
#include "output/idle_cache.h"
#include "output/frame_buffer_pair.h"
#include "output/idle_pacer.h"
#include "output/microphone_output.h"

struct SwsContext;

namespace engine {

class CameraControlListener;

// Draws one idle picture into the output's 24-bit drawing surface.
class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // pixels: |surfaceHeight| rows of `stride` bytes, each pixel B, G, R. surfaceHeight < 0:
  // the first row in memory is the top of the picture; surfaceHeight > 0: the bottom.
  virtual void draw(uint8_t* pixels, int32_t width, int32_t surfaceHeight, int32_t stride) = 0;

  // A source whose pictures repeat in a cycle lets the output keep them: the number of
  // pictures in the cycle (0: none, every picture is drawn anew), which one is due next, a
  // given one drawn as draw() does, and the rectangle of picture coordinates outside which all
  // pictures of the cycle are the same for that size.
  virtual size_t cycleLength() const { return 0; }
  virtual size_t nextInCycle() { return 0; }
  virtual void drawInCycle(size_t, uint8_t*, int32_t, int32_t, int32_t) {}
  struct Area {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
  };
  virtual Area changingArea(int32_t width, int32_t rows) const { return Area{0, 0, width, rows}; }
};

// Device paths found by the last enumeration (made while slot 0 is set up).
enum class EnumerationStatus : int32_t { Enumerated = 0, NoEnumerator = 1, NoCategory = 2 };
std::string cameraPath(int slot);
std::string microphonePath(int slot);
EnumerationStatus enumerationStatus();
// Refreshes the paths from the device directory; entries whose device is not found stay.
void enumerateDevices();
// Forgets every path (tests; a fresh process starts so).
void clearDevicePaths();

class CameraOutput final : public CameraOutputApi {
 public:
  // Between two pumps while a consumer reads; an idle picture's pacing sleep takes it along.
  static constexpr unsigned kPumpPauseMs = 10;

  // idle: draws the idle picture; without one a plain grey picture is shown.
  CameraOutput(int slot, CameraControlListener* listener, std::unique_ptr<IdleSource> idle = nullptr);
  ~CameraOutput() override;
  CameraOutput(const CameraOutput&) = delete;
  CameraOutput& operator=(const CameraOutput&) = delete;

  int setUp() override;
  void tearDown() override;
  bool consumerActive() override;
  void setStreaming(bool on) override { streaming_.store(on); }
  void setBlank(bool on) override { blank_.store(on); }
  void onAudioPcm(const int16_t* samples, int32_t bytes) override { microphone_.onAudioPcm(samples, bytes); }
  uint32_t formatListSupported() const override;
  bool writeFormatList(std::span<const SectionFormatEntry> formats, unsigned timeoutMs) override;

  // CameraTarget
  CameraFormat format() const override;
  bool sectionPath() const override { return sectionPath_; }
  FrameBufferPair& buffers() override { return buffers_; }
  bool lockFormat(unsigned timeoutMs) override { return formatLock_.lock(timeoutMs); }
  void unlockFormat() override { formatLock_.unlock(); }
  void setFrameEvent() override { frameEvent_.set(); }
  void clearBuffers() override;

  // Stores a new format (under formatLock, at most 1000 ms) and remakes the drawing surface.
  // False, with nothing changed, when the lock is not obtained or the picture would not fit
  // a FrameBuffer.
  bool setFormat(int32_t width, int32_t height, float rate, int32_t layout);
  // Whether a picture of that size and layout fits a FrameBuffer and the drawing surface.
  static bool storable(int32_t width, int32_t height, int32_t layout);
  // Hands one whole picture in the current format to the camera.
  void deliver(const uint8_t* picture, uint32_t bytes);
  // One tick of the pacing thread.
  bool pumpOnce();
  // Section path: notices a section that the camera side shrank or removed (the device is lost)
  // and takes up the camera side's section again once it is back. Run by the pacing thread.
  void watchSection();
  bool deviceLost() const { return sectionLost_.load(); }
  // Notices a microphone or camera device whose connection broke (its daemon restarted) and
  // connects again once the device is back. Run by the pacing thread.
  void watchDevices();

  int slot() const { return slot_; }
  bool streaming() const { return streaming_.load(); }
  bool blank() const { return blank_.load(); }
  bool protocol2() const { return protocol2_; }
  FrameSectionView sectionView() const { return sectionView_; }
  FrameBufferView localBuffer(int index) const;
  // Buffer 0 or 1 of the current path.
  FrameBufferView frameBuffer(int index) const { return buffers_.view(index); }
  // Before setUp: the pacer of the idle pictures (the shared one by default).
  void useIdlePacer(IdlePacer& pacer) { idlePacer_ = &pacer; }
  // Before setUp: no pacing thread; the owner calls pumpOnce and watchSection itself, at the
  // times it likes (a harness that runs without waiting).
  void withoutPacingThread() { pacingThreadWanted_ = false; }
  const MicrophoneOutput& microphone() const { return microphone_; }

 private:
  bool queryCameraStatus(uint8_t (&reply)[kCameraStatusBytes]);
  // The camera's start or stop call.
  void cameraCall(uint32_t code);
  void pace();
  void followRequestedFormat();
  void forwardControls(int32_t value, bool on);
  void drawIdle(const CameraFormat& f);
  bool pumpBlank(const CameraFormat& f);
  bool pumpIdle(const CameraFormat& f);
  // Section path: hands on a picture of the idle cache, writing into a buffer that still holds
  // one of the same cycle only the part that differs.
  void deliverIdle(uint32_t bytes);
  bool pumpDecoded();
  // The local buffer used to build an idle or blank picture; on the device path it is claimed
  // from the decoder first.
  bool claimLocal(int index);
  void releaseLocal(int index);
  // A format the camera asked for that was refused; asked again it is ignored.
  bool refusedBefore(const CameraFormat& wanted) const;

  const int slot_;
  CameraControlListener* const listener_;
  std::unique_ptr<IdleSource> idle_;
  NamedMutex formatLock_;
  NamedEvent frameEvent_;
  // Two FrameBuffers back to back (device path), and the drawing surface; allocated once.
  ZeroPages localBuffers_;
  ZeroPages surface_;
  DeviceFile cameraDevice_;
  MicrophoneOutput microphone_;

  // format is read by the decode worker while the pacing thread may change it; formatGuard_
  // keeps the four values consistent with each other.
  mutable std::mutex formatGuard_;
  CameraFormat format_{640, 360, 30.0f, 2};
  // The buffers of the current path; who may write which of them is decided only there.
  FrameBufferPair buffers_;
  // Pacing thread only: the last camera format refused (width or height 0 or too large).
  bool refused_ = false;
  CameraFormat refusedFormat_;
  IdlePacer* idlePacer_ = &sharedIdlePacer();
  // Pacing thread: the pause due after the picture being pumped, 0 once an idle picture's
  // pacing has slept it.
  unsigned pauseAfterPump_ = 0;

  bool pacingThreadWanted_ = true;
  std::thread pacingThread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> blank_{false};
  bool protocol2_ = false;
  std::atomic<int32_t> lastControlValue_{0};
  std::atomic<bool> lastControlSwitch_{false};
  SwsContext* idleScaler_ = nullptr;
  std::unique_ptr<IdleCache> idleCache_;
  bool idleResident_ = false;  // pacing thread only: idle pictures were made since streaming
  // Pacing thread only: per section buffer, its write count right after the idle picture was
  // last written into it, and the cache generation of that picture.
  struct IdleHeld {
    uint64_t writes = 0;
    uint64_t generation = 0;
  } idleHeld_[2];
  int lastFill_ = 0;  // 0 none, else 1 + the layout of the blank picture sent
  SharedSection section_;
  FrameSectionView sectionView_;
  bool sectionPath_ = false;
  std::atomic<bool> sectionLost_{false};
  double nextReattach_ = 0;
  double nextSectionCheck_ = 0;
  bool microphoneGone_ = false;  // pacing thread only, as the two below
  bool cameraGone_ = false;
  double nextDeviceLook_ = 0;
};

// The factory the engine uses outside its tests: a CameraOutput whose idle pictures come from
// makeIdle, by default the built-in IdlePicture animation (a plain grey picture when it gives none).
CameraOutputFactory cameraOutputFactory(std::function<std::unique_ptr<IdleSource>()> makeIdle = {});

}  // namespace engine
