#pragma once
// The middle layer of a slot: its engine thread and request queue, the phone choice and
// connection, the video formats, the camera output and the video decoder.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "directory/format_choice.h"
#include "engine/engine_registry.h"
#include "engine/phone_receiver.h"
#include "engine/slot_request.h"
#include "host/host_sink.h"
#include "media/frame_sink.h"
#include "output/camera_control_listener.h"

namespace engine {

class FramePath;
class AddressProbe;

class EngineCore : public PhoneReceiver, public FrameSink, public CameraControlListener {
 public:
  EngineCore(int slotCount, int slotIndex, HostSink* host);
  ~EngineCore() override;

  // EOpen's work: 0, or the camera output's negative set-up result.
  int open();
  // Ends the engine thread and lets the phone go; empties the phone directory.
  void stop();

  // A slot whose engine thread does not run keeps at most one Refresh for when it starts.
  void post(const SlotRequest& request) { requestQueue_.post(request, running_.load()); }
  void postRefresh(double delay) { post({int32_t(SlotRequestKind::Refresh), {}, 0, delay}); }
  void postConnect(const PhoneId& id) { post({int32_t(SlotRequestKind::Connect), id, 0, 0}); }
  size_t queuedRequests() { return requestQueue_.size(); }

  // Phone choice and connection.
  void selectPhoneByText(const char* text);
  void refresh();
  bool connect(const PhoneId& id);
  void disconnect();

  // Host controls.
  void setActiveSlot(bool active) { isActiveSlot_ = active; }
  bool isActiveSlot() const { return isActiveSlot_; }
  void setBlank(bool blank);
  void setVideoFormat(int32_t index);
  // Sends one whole message through the active link; dropped when there is none.
  bool sendOnActiveLink(const uint8_t* data, size_t length);
  void setRebrowseBudget(int budget);
  // Asks the phone at "host" or "host:port" who it is, lists it and connects this slot to it;
  // returns at once. A bad text or a phone that does not answer is reported as Failed.
  void connectAddress(const char* text);

  PhoneId currentPhone() const;
  int slotCount() const { return slotCount_; }
  HostSink* hostSink() { return host_; }
  std::string resolutionListText();

  // PhoneReceiver operations.
  void refreshAllSlots() override;
  void stopStreaming() override;
  void onStreamConfig(PhoneLink& link, const uint8_t* message, size_t length) override;
  void onVideoPacket(const uint8_t* data, size_t length, float timestamp) override;
  void onAudioPcm(const int16_t* samples, int byteCount) override;
  void onTextList(const char* text, int32_t value) override;
  void onButtonEvent(int32_t code, int32_t value) override;
  void onIntQuadA(int32_t a, int32_t b, int32_t c, int32_t d) override;
  void onFloatTriple(float x, float y, float z, int32_t n) override;
  void onFloatQuad(float a, float b, float c, float d) override;
  void onIntQuadB(int32_t a, int32_t b, int32_t c, int32_t d) override;
  void onFocusDistance(int32_t n, float x) override;
  uint64_t passcodeHashFor(const PhoneId& id) override;

  // FrameSink, on the decoder's worker thread.
  void onPacket(float timestamp) override;
  void onFrame(bool noFrame, float timestamp) override;

  // CameraControlListener, on the camera output's thread.
  void onControlValue(int32_t value) override;
  void onControlSwitch(bool on) override;

 protected:
  // Called by the outermost destructor: everything of this layer that runs threads or calls
  // back into the slot ends here, while the object is still whole.
  void tearDownCore();

  HostSink* host_;

 private:
  void threadBody();
  // The engine thread's pause between passes; ends at once when the slot stops.
  void pause(unsigned milliseconds);
  void handle(const SlotRequest& request, double& refreshDueTime);
  void housekeeping();
  void setCurrentPhone(const PhoneId& id);
  FormatWish formatWish();
  VideoFormat chooseFormatNow();
  // Chooses the format and sends FormatChoice when it changed, or always when asked; see
  // formatTurn_.
  void followFormat(bool always);
  void sendFormatChoice(const VideoFormat& format);
  // The stream of a link this slot let go: no decoder, the camera back to its idle picture.
  void endStream();
  void sendCameraStatus(uint32_t cameraUse);
  // Takes this slot's links away for destruction by the caller, outside every lock. True
  // when one of them was the active link (the caller then ends the stream, after destroying
  // the links).
  bool detachLinks(std::unique_ptr<PhoneLink>& tcp, std::unique_ptr<PhoneLink>& ios, PhoneId& id);

  const int slotCount_;
  std::unique_ptr<CameraService> output_;
  std::unique_ptr<FramePath> framePath_;  // frame exchange and frame sink
  // decoderLock_ keeps the decoder alive while the link thread pushes into it.
  std::mutex decoderLock_;
  std::unique_ptr<VideoDecoderService> decoder_;
  PhoneLink* activeLink_ = nullptr;  // under linkLock_
  // Under linkLock_: the phone of tcpLink_ and iosLink_, kept here because a link being
  // started writes its own id meanwhile.
  PhoneId linkPhone_{};
  std::unique_ptr<AddressChangeEvent> addressChange_;  // slot 0

  std::atomic<int32_t> formatIndex_{0};
  mutable std::mutex formatsLock_;  // supportedFormats_ and currentFormat_
  // One thread at a time chooses and announces the format; a request made meanwhile
  // (formatRequests_: 1 follow-up, 2 announce always) is done by that thread before it lets
  // go, so the phone's last FormatChoice is always the latest choice and no caller waits
  // for another's send.
  std::mutex formatTurn_;
  std::atomic<int> formatRequests_{0};
  std::vector<VideoFormat> supportedFormats_;
  VideoFormat currentFormat_{};
  std::atomic<bool> isActiveSlot_{false};
  std::atomic<uint32_t> lastDeviceState_{0};  // engine thread and onStreamConfig

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex pauseLock_;  // running_ turns false under it, so a pause cannot miss the stop
  std::condition_variable stopped_;
  RequestQueue requestQueue_;
  mutable std::mutex phoneLock_;
  PhoneId currentPhone_{};
  // Work of other slots on this one that teardown waits for: links they took from it and are
  // destroying, connects through its watchers.
  std::atomic<int> usesByOtherSlots_{0};
  bool tornDown_ = false;
  std::mutex probesLock_;
  std::vector<std::unique_ptr<AddressProbe>> probes_;
};

}  // namespace engine
