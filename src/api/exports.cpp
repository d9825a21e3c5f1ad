// The exported functions: the slot table and the host's entry points.

#include <atomic>
#include <cstring>

#include "api/engine_api.h"
#include "api/passcode_hash.h"
#include "common/log.h"
#include "directory/error_record.h"
#include "directory/phone_directory.h"
#include "engine/engine.h"
#include "link/messages.h"

using engine::Engine;

namespace {

// The host calls EInitialize, EOpen and EUninitialize from one thread; the other exports
// only read the table.
Engine* slotTable[engine::kMaxSlots] = {};
int32_t openedCount = 0;
std::atomic<EngineStatusCallback> statusCallback{nullptr};

Engine* slotAt(uint32_t index) { return index < engine::kMaxSlots ? slotTable[index] : nullptr; }

template <typename Message>
void sendToPhone(Engine* e, const Message& m) {
  if (e != nullptr) e->sendOnActiveLink(m.data(), m.size());
}

}  // namespace

extern "C" {

void EInitialize(int32_t count, EngineStatusCallback callback) {
  // A second call while slots exist would leave them running, unreachable: refused.
  for (Engine* e : slotTable) {
    if (e != nullptr) {
      engine::logLine(engine::LogLevel::Error, "EInitialize refused: slots exist (end them first)");
      engine::writeErrorRecord("ui", 901);
      return;
    }
  }
#if defined(ENGINE_BUILDING_LIBRARY)
  engine::setEngineEnvironment(&engine::realEngineEnvironment());
#endif
  statusCallback = callback;
  for (int32_t i = 0; i < count && i < engine::kMaxSlots; ++i)
    slotTable[i] = new Engine(count, i, &statusCallback);
}

void EUninitialize(uint32_t index) {
  Engine* e = slotAt(index);
  if (e == nullptr) return;
  // From inside one of the slot's own callbacks the teardown would wait for that callback
  // (or join the calling thread): refused, the slot keeps running.
  if (e->inCallbackOnThisThread()) {
    engine::logLine(engine::LogLevel::Error, "slot %u: EUninitialize from the slot's own callback refused", index);
    engine::writeErrorRecord("ui", 902);
    return;
  }
  delete e;
  slotTable[index] = nullptr;
}

int32_t EOpen(void) {
  int32_t i = openedCount;
  if (i >= engine::kMaxSlots || slotTable[i] == nullptr) return -1;
  openedCount = i + 1;
  int32_t r = slotTable[i]->open();
  if (r != 0) engine::logLine(engine::LogLevel::Error, "slot %d: open failed with %d", i, r);
  else engine::logLine(engine::LogLevel::Info, "slot %d: opened", i);
  if (EngineStatusCallback cb = statusCallback.load()) cb(i, r);
  return i;
}

void SetCallback(uint32_t index, EngineButtonEventCallback onButtonEventReport,
                 EngineVideoSizeCallback onVideoSize, EnginePhoneListItemCallback onPhoneListItem,
                 EngineIntQuadCallback onIntQuadAReport,
                 EngineFloatTripleCallback onFloatTripleReport,
                 EngineFloatQuadCallback onFloatQuadReport, EngineIntQuadCallback onIntQuadBReport,
                 EngineFocusDistanceCallback onFocusDistanceReport,
                 EngineTextListCallback onTextListReport,
                 EngineChooseResolutionCallback onChooseResolution) {
  if (Engine* e = slotAt(index)) {
    engine::HostCallbacks c;
    c.onButtonEventReport = onButtonEventReport;
    c.onVideoSize = onVideoSize;
    c.onPhoneListItem = onPhoneListItem;
    c.onIntQuadAReport = onIntQuadAReport;
    c.onFloatTripleReport = onFloatTripleReport;
    c.onFloatQuadReport = onFloatQuadReport;
    c.onIntQuadBReport = onIntQuadBReport;
    c.onFocusDistanceReport = onFocusDistanceReport;
    c.onTextListReport = onTextListReport;
    c.onChooseResolution = onChooseResolution;
    e->setCallbacks(c);
  }
}

void SetIdleCallback(uint32_t index, EnginePasscodeQueryCallback onPasscodeQuery) {
  if (Engine* e = slotAt(index)) e->setPasscodeQuery(onPasscodeQuery);
}

void ESelectPhone(uint32_t index, const char* idText) {
  if (Engine* e = slotAt(index)) e->selectPhoneByText(idText);
}

uint64_t ESetPasscode(const uint8_t* phoneId16, const char* passcode) {
  Engine* slot0 = slotTable[0];
  if (slot0 == nullptr || phoneId16 == nullptr || passcode == nullptr) return 0;
  uint64_t h = engine::passcodeHash(passcode);
  engine::phoneDirectory().reset(engine::PhoneId::fromBytes(phoneId16));
  slot0->refreshAllSlots();
  return h;
}

void ESetActiveIdx(uint32_t index) {
  for (int32_t j = 0; j < openedCount && j < engine::kMaxSlots; ++j) {
    if (slotTable[j] == nullptr) break;
    slotTable[j]->setActiveSlot(false);
  }
  if (Engine* e = slotAt(index)) e->setActiveSlot(true);
}

void ESetBlank(uint8_t blank) {
  for (Engine* e : slotTable)
    if (e != nullptr) e->setBlank(blank != 0);
}

void ESetVideoFormat(uint32_t index, int32_t resolutionIndex) {
  if (Engine* e = slotAt(index)) e->setVideoFormat(resolutionIndex);
}

void ERefresh(void) {
  if (Engine* e = slotTable[0]) e->setRebrowseBudget(10);
}

void EFocus(uint32_t index, float x, float y, uint8_t flag) {
  sendToPhone(slotAt(index), engine::buildFocus(x, y, flag));
}

void EFocusDistance(uint32_t index, int32_t a, float b) {
  sendToPhone(slotAt(index), engine::buildFocusDistance(a, b));
}

void ButtonEvent(uint32_t index, int32_t code, int32_t value) {
  Engine* e = slotAt(index);
  if (e == nullptr) return;
  if (auto m = engine::buildButtonEvent(code, value)) sendToPhone(e, *m);
}

void EConnectAddress(uint32_t index, const char* address) {
  if (Engine* e = slotAt(index)) e->connectAddress(address);
}

static_assert(int32_t(engine::LogLevel::Error) == ENGINE_LOG_ERROR &&
              int32_t(engine::LogLevel::Debug) == ENGINE_LOG_DEBUG);
void ESetLogCallback(EngineLogCallback callback) { engine::setLogCallback(callback); }

}  // extern "C"

#if !defined(ENGINE_BUILDING_LIBRARY)
namespace engine {
// Tests of the exports start each case from a freshly loaded library.
void resetExportsForTesting() {
  for (Engine*& e : slotTable) {
    delete e;
    e = nullptr;
  }
  openedCount = 0;
  statusCallback = nullptr;
}
}  // namespace engine
#endif
