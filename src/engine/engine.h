#pragma once
// The outermost layer of a slot: the host's callback table behind the HostSink face.

#include <atomic>

#include "api/engine_api.h"
#include "engine/engine_core.h"
#include "host/host_sink.h"

namespace engine {

struct HostCallbacks {
  EngineButtonEventCallback onButtonEventReport = nullptr;
  EngineVideoSizeCallback onVideoSize = nullptr;
  EnginePhoneListItemCallback onPhoneListItem = nullptr;
  EngineIntQuadCallback onIntQuadAReport = nullptr;
  EngineFloatTripleCallback onFloatTripleReport = nullptr;
  EngineFloatQuadCallback onFloatQuadReport = nullptr;
  EngineIntQuadCallback onIntQuadBReport = nullptr;
  EngineFocusDistanceCallback onFocusDistanceReport = nullptr;
  EnginePasscodeQueryCallback onPasscodeQuery = nullptr;
  EngineTextListCallback onTextListReport = nullptr;
  EngineChooseResolutionCallback onChooseResolution = nullptr;
};

class Engine final : public EngineCore, public HostSink {
 public:
  Engine(int slotCount, int slotIndex, std::atomic<EngineStatusCallback>* statusCallback);
  // Clears the callbacks and waits for any callback in progress before anything else ends,
  // so no callback of this slot runs once teardown has begun.
  ~Engine() override;

  void setCallbacks(const HostCallbacks& callbacks);
  // True on a thread that is inside one of this slot's callbacks: ending the slot there
  // would wait for that very callback.
  bool inCallbackOnThisThread() const;
  // True on a thread that is inside a callback of any slot.
  static bool inAnyCallbackOnThisThread();
  // EOpen's result, through the status callback.
  void reportOpenResult(int32_t result);
  void setPasscodeQuery(EnginePasscodeQueryCallback callback);

  // PhoneReceiver
  void reportStatus(const PhoneId* id, int32_t value) override;
  uint64_t passcodeHashFor(const PhoneId& id) override { return passcodeHash(id); }

  // HostSink
  void reportPhoneList(const std::vector<PhoneListItem>& items) override;
  int32_t chooseResolution() override;
  void reportVideoSize(int32_t width, int32_t height) override;
  void reportIntQuadA(int32_t a, int32_t b, int32_t c, int32_t d) override;
  void reportFloatTriple(float x, float y, float z, int32_t n) override;
  void reportFloatQuad(float a, float b, float c, float d) override;
  void reportIntQuadB(int32_t a, int32_t b, int32_t c, int32_t d) override;
  void reportFocusDistance(int32_t n, float x) override;
  void reportButtonEvent(int32_t a, int32_t b) override;
  void reportTextList(const char* text, int32_t n) override;
  uint64_t passcodeHash(const PhoneId& id) override;

 private:
  // Runs f(callback) when the callback is installed and teardown has not begun.
  template <typename Callback, typename F>
  auto call(const std::atomic<Callback>& slot, F&& f) -> decltype(f(Callback{}));
  void clearCallbacks();

  std::atomic<EngineStatusCallback>* statusCallback_;
  std::atomic<EngineButtonEventCallback> onButtonEventReport_{nullptr};
  std::atomic<EngineVideoSizeCallback> onVideoSize_{nullptr};
  std::atomic<EnginePhoneListItemCallback> onPhoneListItem_{nullptr};
  std::atomic<EngineIntQuadCallback> onIntQuadAReport_{nullptr};
  std::atomic<EngineFloatTripleCallback> onFloatTripleReport_{nullptr};
  std::atomic<EngineFloatQuadCallback> onFloatQuadReport_{nullptr};
  std::atomic<EngineIntQuadCallback> onIntQuadBReport_{nullptr};
  std::atomic<EngineFocusDistanceCallback> onFocusDistanceReport_{nullptr};
  std::atomic<EnginePasscodeQueryCallback> onPasscodeQuery_{nullptr};
  std::atomic<EngineTextListCallback> onTextListReport_{nullptr};
  std::atomic<EngineChooseResolutionCallback> onChooseResolution_{nullptr};

  std::mutex videoSizeLock_;
  int32_t lastWidth_ = 0;
  int32_t lastHeight_ = 0;

  std::atomic<bool> closing_{false};
  std::atomic<int> callsInProgress_{0};
};

}  // namespace engine
