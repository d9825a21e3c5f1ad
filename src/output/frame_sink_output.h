#pragma once
// Converts each decoded picture into the camera's FrameBuffer (size and layout the camera asked
// for, aspect kept by bars except for I420), feeds the preview picture of the active slot,
// reports the picture size to the host and the per-picture timings to the phone.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "media/frame_exchange.h"
#include "media/frame_sink.h"
#include "media/preview_picture.h"
#include "output/picture_scaler.h"

namespace engine {

class HostSink;
class PhoneLink;

// The camera's picture format. A negative height stores rows bottom-up.
// layout: 0 BGR24, 1 YUY2, 2 I420, 3 ARGB.
struct CameraFormat {
  int32_t width = 0;
  int32_t height = 0;
  float rate = 0;
  uint32_t layout = 0;
};

// One FrameBuffer in memory: pixels at 0, then size, time and ready. The three words may be
// read by another thread or process, so they are accessed atomically; `ready` is published with
// release order after the pixels are written.
class FrameBufferView {
 public:
  static constexpr size_t kPixelBytes = 24883232;
  static constexpr size_t kBytes = 24883264;
  static constexpr size_t kSizeOffset = 24883232;
  static constexpr size_t kTimeOffset = kSizeOffset + 4;
  static constexpr size_t kReadyOffset = kSizeOffset + 8;

  FrameBufferView() = default;
  // base: kBytes of storage, 4-byte aligned.
  explicit FrameBufferView(uint8_t* base) : base_(base) {}

  bool valid() const { return base_ != nullptr; }
  uint8_t* pixels() const { return base_; }

  uint32_t size() const { return word(kSizeOffset).load(std::memory_order_relaxed); }
  void setSize(uint32_t v) const { word(kSizeOffset).store(v, std::memory_order_relaxed); }
  float time() const { return std::atomic_ref<float>(field<float>(kTimeOffset)).load(std::memory_order_relaxed); }
  void setTime(float v) const { std::atomic_ref<float>(field<float>(kTimeOffset)).store(v, std::memory_order_relaxed); }
  bool ready() const { return word(kReadyOffset).load(std::memory_order_acquire) != 0; }
  void setReady(bool v) const { word(kReadyOffset).store(v ? 1 : 0, std::memory_order_release); }

 private:
  template <typename T>
  T& field(size_t offset) const { return *reinterpret_cast<T*>(base_ + offset); }
  std::atomic_ref<uint32_t> word(size_t offset) const { return std::atomic_ref<uint32_t>(field<uint32_t>(offset)); }

  uint8_t* base_ = nullptr;
};

class FrameBufferPair;

// What the sink needs of the slot's camera output.
class CameraTarget {
 public:
  virtual ~CameraTarget() = default;
  // Read without formatLock, from the decode worker: must be safe against a concurrent change.
  virtual CameraFormat format() const = 0;
  // True on the section path (shared section buffers, written without formatLock).
  virtual bool sectionPath() const = 0;
  // The two buffers of the current path (the section's, else the local ones): a picture is
  // written only into a buffer claimed from them and handed back when it is complete.
  virtual FrameBufferPair& buffers() = 0;
  // The slot's formatLock; lockFormat is false when it was not obtained in time.
  virtual bool lockFormat(unsigned timeoutMs) = 0;
  virtual void unlockFormat() = 0;
  virtual void setFrameEvent() = 0;
  virtual void clearBuffers() = 0;
};

// What the sink needs of its engine. Called on the decode worker.
class FrameSinkContext {
 public:
  virtual ~FrameSinkContext() = default;
  virtual CameraTarget* camera() = 0;    // null while the slot has no camera output
  virtual PhoneLink* activeLink() = 0;   // null while no phone streams
  virtual HostSink* hostSink() = 0;      // may be null
  virtual bool isActiveSlot() const = 0;
};

// Where a picture goes inside the output: the scaled size, its offset and the planes.
struct OutputPlan {
  int32_t scaledWidth = 0;
  int32_t scaledHeight = 0;
  int32_t x0 = 0;
  int32_t y0 = 0;
  uint8_t* planes[4] = {};
  int strides[4] = {};
  uint32_t size = 0;  // bytes of the whole output picture
};

// Places a sw x sh picture into an output of `format` whose pixels start at `pixels`.
// False, with nothing to write, when a size is zero or negative, the layout is not 0 to 3, or the
// output would not fit a FrameBuffer.
bool planOutput(int32_t sw, int32_t sh, const CameraFormat& format, uint8_t* pixels,
                OutputPlan& plan);

class FrameSinkOutput final : public FrameSink {
 public:
  FrameSinkOutput(FrameExchange& frameExchange, FrameSinkContext& context,
                  PreviewPicture& preview = previewPicture());
  ~FrameSinkOutput() override;
  FrameSinkOutput(const FrameSinkOutput&) = delete;
  FrameSinkOutput& operator=(const FrameSinkOutput&) = delete;

  void onPacket(float timestamp) override;
  void onFrame(bool noFrame, float timestamp) override;

  double decodeDelay() const { return decodeDelay_; }
  float convertDuration() const { return convertDuration_; }

 private:
  // The claimed buffer index, or -1 when the picture is not written.
  int claimBuffer(CameraTarget& camera);
  void convertInto(const AVFrame& frame, int sourceFormat, const CameraFormat& format,
                   int buffer, float timestamp, CameraTarget& camera);
  void feedPreview(const AVFrame& frame, int sourceFormat);

  FrameExchange& frameExchange_;
  FrameSinkContext& context_;
  PreviewPicture& preview_;
  PictureScaler outputScaler_;
  PictureScaler previewScaler_;
  double packetStart_ = 0;
  // When each recent packet went to the decoder: a frame-threaded decoder gives a picture out
  // after later packets, and its delay is measured from its own packet.
  struct PacketStart {
    float time = 0;
    double start = 0;
  };
  PacketStart starts_[8];
  uint32_t nextStart_ = 0;
  double decodeDelay_ = 0;
  float convertDuration_ = 0;
};

}  // namespace engine
