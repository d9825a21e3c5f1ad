/*
 * Carries what a slot reports to the functions the host installed. The report methods wrap their
 * arguments in a lambda and hand it to call, which runs it only while a callback is installed and
 * closing_ is unset. Around the host's function, call keeps two marks: callsInProgress_, which
 * teardown waits on, and a per-thread depth, which tells whether the current thread is inside a
 * callback. Destruction has to silence the callbacks first and take the core down second.
 */
#include "engine/engine.h"

#include "common/clock.h"
#include "common/log.h"
#include "directory/phone_directory.h"

namespace engine {

namespace {
// Per thread: how deep it is inside each slot's callbacks. Trivially destructible, so the
// library can still be unloaded.
thread_local uint8_t callbackDepth[kMaxSlots] = {};

// A count and not a flag: if a callback leads to a second one on the same thread, leaving the
// inner one takes the depth from 2 to 1 and the outer one still shows.
struct InCallback {
  explicit InCallback(int slot) : slot_(slot) { ++callbackDepth[slot_]; }
  ~InCallback() { --callbackDepth[slot_]; }
  int slot_;
};
}  // namespace

// The core is given a null host because the HostSink base is not constructed until after it; host_
// is filled in here, ahead of createWatchers.
Engine::Engine(int slotCount, int slotIndex, std::atomic<EngineStatusCallback>* statusCallback)
    : EngineCore(slotCount, slotIndex, nullptr), statusCallback_(statusCallback) {
  host_ = this;
  createWatchers();
}

// The core goes down here, while the overrides its threads call still exist. ~EngineCore calls
// tearDownCore again, which then returns at once.
Engine::~Engine() {
  clearCallbacks();
  tearDownCore();
}

// Must not run inside one of this slot's callbacks: the count would never reach zero. The status
// callback lives outside the slot and is not cleared; closing_ alone mutes it here.
void Engine::clearCallbacks() {
  closing_ = true;
  onButtonEventReport_ = nullptr;
  onVideoSize_ = nullptr;
  onPhoneListItem_ = nullptr;
  onIntQuadAReport_ = nullptr;
  onFloatTripleReport_ = nullptr;
  onFloatQuadReport_ = nullptr;
  onIntQuadBReport_ = nullptr;
  onFocusDistanceReport_ = nullptr;
  onPasscodeQuery_ = nullptr;
  onTextListReport_ = nullptr;
  onChooseResolution_ = nullptr;
  while (callsInProgress_.load() != 0) sleepMilliseconds(1);
}

template <typename Callback, typename F>
auto Engine::call(const std::atomic<Callback>& slot, F&& f) -> decltype(f(Callback{})) {
  using Result = decltype(f(Callback{}));
  // Counting before looking at closing_ pairs with clearCallbacks, which sets closing_ before
  // it waits for the count: a call either sees closing_ or is waited for.
  callsInProgress_++;
  // Loaded once, so the pointer tested is the pointer called even if the host replaces it
  // meanwhile.
  Callback cb = closing_ ? nullptr : slot.load();
  if (cb == nullptr) {
    callsInProgress_--;
    // With no callback the caller gets a zero value: index 0 from chooseResolution, hash 0 from
    // passcodeHash.
    return Result();
  }
  if constexpr (std::is_void_v<Result>) {
    {
      InCallback mark(slotIndex_);
      f(cb);
    }
    callsInProgress_--;
  } else {
    Result r;
    {
      InCallback mark(slotIndex_);
      r = f(cb);
    }
    callsInProgress_--;
    return r;
  }
}

bool Engine::inCallbackOnThisThread() const { return callbackDepth[slotIndex_] != 0; }

bool Engine::inAnyCallbackOnThisThread() {
  for (uint8_t depth : callbackDepth)
    if (depth != 0) return true;
  return false;
}

void Engine::reportOpenResult(int32_t result) {
  int32_t slot = slotIndex_;
  call(*statusCallback_, [&](EngineStatusCallback cb) { cb(slot, result); });
}

// The passcode query is not taken from the table; setPasscodeQuery alone installs it.
void Engine::setCallbacks(const HostCallbacks& c) {
  onButtonEventReport_ = c.onButtonEventReport;
  onVideoSize_ = c.onVideoSize;
  onPhoneListItem_ = c.onPhoneListItem;
  onIntQuadAReport_ = c.onIntQuadAReport;
  onFloatTripleReport_ = c.onFloatTripleReport;
  onFloatQuadReport_ = c.onFloatQuadReport;
  onIntQuadBReport_ = c.onIntQuadBReport;
  onFocusDistanceReport_ = c.onFocusDistanceReport;
  onTextListReport_ = c.onTextListReport;
  onChooseResolution_ = c.onChooseResolution;
}

void Engine::setPasscodeQuery(EnginePasscodeQueryCallback callback) { onPasscodeQuery_ = callback; }

void Engine::reportStatus(const PhoneId*, int32_t value) {
  int32_t slot = slotIndex_;
  logLine(LogLevel::Info, "slot %d: status %d (%s)", slot, value, linkStateName(value));
  call(*statusCallback_, [&](EngineStatusCallback cb) { cb(slot, value); });
}

// One callback per phone with its index; an empty list makes no call. The text pointers lead into
// items, which the caller keeps alive meanwhile.
void Engine::reportPhoneList(const std::vector<PhoneListItem>& items) {
  int32_t slot = slotIndex_;
  for (size_t i = 0; i < items.size(); ++i) {
    call(onPhoneListItem_, [&](EnginePhoneListItemCallback cb) {
      cb(slot, int32_t(i), items[i].idText.c_str(), items[i].name.c_str(), items[i].current ? 1 : 0);
    });
  }
}

int32_t Engine::chooseResolution() {
  std::string text = resolutionListText();
  int32_t slot = slotIndex_;
  return call(onChooseResolution_, [&](EngineChooseResolutionCallback cb) { return cb(slot, text.c_str()); });
}

// The last size is stored inside the lambda, so a size that found no callback is not taken as told
// and is offered again. The lock is held through the callback, which therefore must not lead back
// here on the same thread.
void Engine::reportVideoSize(int32_t width, int32_t height) {
  std::lock_guard lock(videoSizeLock_);
  if (width == lastWidth_ && height == lastHeight_) return;
  int32_t slot = slotIndex_;
  call(onVideoSize_, [&](EngineVideoSizeCallback cb) {
    lastWidth_ = width;
    lastHeight_ = height;
    cb(slot, width, height);
  });
}

void Engine::reportIntQuadA(int32_t a, int32_t b, int32_t c, int32_t d) {
  int32_t slot = slotIndex_;
  call(onIntQuadAReport_, [&](EngineIntQuadCallback cb) { cb(slot, a, b, c, d); });
}
void Engine::reportFloatTriple(float x, float y, float z, int32_t n) {
  int32_t slot = slotIndex_;
  call(onFloatTripleReport_, [&](EngineFloatTripleCallback cb) { cb(slot, x, y, z, n); });
}
void Engine::reportFloatQuad(float a, float b, float c, float d) {
  int32_t slot = slotIndex_;
  call(onFloatQuadReport_, [&](EngineFloatQuadCallback cb) { cb(slot, a, b, c, d); });
}
void Engine::reportIntQuadB(int32_t a, int32_t b, int32_t c, int32_t d) {
  int32_t slot = slotIndex_;
  call(onIntQuadBReport_, [&](EngineIntQuadCallback cb) { cb(slot, a, b, c, d); });
}
void Engine::reportFocusDistance(int32_t n, float x) {
  int32_t slot = slotIndex_;
  call(onFocusDistanceReport_, [&](EngineFocusDistanceCallback cb) { cb(slot, n, x); });
}
void Engine::reportButtonEvent(int32_t a, int32_t b) {
  int32_t slot = slotIndex_;
  call(onButtonEventReport_, [&](EngineButtonEventCallback cb) { cb(slot, a, b); });
}
void Engine::reportTextList(const char* text, int32_t n) {
  int32_t slot = slotIndex_;
  call(onTextListReport_, [&](EngineTextListCallback cb) { cb(slot, text, n); });
}

// The first test only saves the name lookup; call reads the pointer again and gives 0 if it was
// cleared in between.
uint64_t Engine::passcodeHash(const PhoneId& id) {
  if (onPasscodeQuery_.load() == nullptr) return 0;
  std::string name = phoneDirectory().phoneName(id);
  int32_t slot = slotIndex_;
  return call(onPasscodeQuery_, [&](EnginePasscodeQueryCallback cb) {
    return cb(slot, id.bytes.data(), name.c_str());
  });
}

}  // namespace engine
