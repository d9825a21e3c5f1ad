// The exported functions: the slot table and the host's entry points.

#include <atomic>
#include <cstring>

#include "api/engine_api.h"
#include "api/passcode_hash.h"
#include "common/log.h"
#include "directory/phone_directory.h"
#include "engine/engine.h"
#include "link/error_record.h"
#include "link/messages.h"

using engine::Engine;

namespace {

// The host calls EInitialize, EOpen and EUninitialize from one thread; the other exports
// only read the table. The status callback lies right behind the table, so that an index
// check off by one meets a live pointer rather than a harmless zero.
struct ApiState {
  Engine* slotTable[engine::kMaxSlots] = {};
  std::atomic<EngineStatusCallback> statusCallback{nullptr};
  int32_t openedCount = 0;
};
ApiState api;

Engine* slotAt(uint32_t index) { return index < engine::kMaxSlots ? api.slotTable[index] : nullptr; }

template <typename Message>
void sendToPhone(Engine* e, const Message& m) {
  if (e != nullptr) e->sendOnActiveLink(m.data(), m.size());
}

// Exports the host may not call where it is now; true when the call is refused (it then does
// nothing and leaves an error record). The log callback can run on any library thread with
// the library's locks held, so from inside it only ESetLogCallback and the preview exports are
// taken. The slot-table exports belong to the host's own thread, and from inside any callback
// ending a slot could wait for the very thread that calls it.
bool refusedHere(const char* name, bool slotTableExport) {
  if (engine::inLogCallback()) {
    engine::logLine(engine::LogLevel::Error, "%s from inside the log callback refused", name);
    engine::writeErrorRecord("ui", 903);
    return true;
  }
  if (slotTableExport && Engine::inAnyCallbackOnThisThread()) {
    engine::logLine(engine::LogLevel::Error, "%s from inside a slot's callback refused", name);
    engine::writeErrorRecord("ui", 902);
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

void EInitialize(int32_t count, EngineStatusCallback callback) {
  if (refusedHere("EInitialize", true)) return;
  // A second call while slots exist would leave them running, unreachable: refused.
  for (Engine* e : api.slotTable) {
    if (e != nullptr) {
      engine::logLine(engine::LogLevel::Error, "EInitialize refused: slots exist (end them first)");
      engine::writeErrorRecord("ui", 901);
      return;
    }
  }
#if defined(ENGINE_BUILDING_LIBRARY)
  engine::setEngineEnvironment(&engine::realEngineEnvironment());
#endif
  api.statusCallback = callback;
  for (int32_t i = 0; i < count && i < engine::kMaxSlots; ++i)
    api.slotTable[i] = new Engine(count, i, &api.statusCallback);
}

void EUninitialize(uint32_t index) {
  Engine* e = slotAt(index);
  if (e == nullptr || refusedHere("EUninitialize", true)) return;
  delete e;
  api.slotTable[index] = nullptr;
}

int32_t EOpen(void) {
  if (refusedHere("EOpen", true)) return -1;
  int32_t i = api.openedCount;
  if (i >= engine::kMaxSlots || api.slotTable[i] == nullptr) return -1;
  api.openedCount = i + 1;
  Engine* e = api.slotTable[i];
  int32_t r = e->open();
  if (r != 0) engine::logLine(engine::LogLevel::Error, "slot %d: open failed with %d", i, r);
  else engine::logLine(engine::LogLevel::Info, "slot %d: opened", i);
  e->reportOpenResult(r);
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
  if (refusedHere("SetCallback", false)) return;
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
  if (refusedHere("SetIdleCallback", false)) return;
  if (Engine* e = slotAt(index)) e->setPasscodeQuery(onPasscodeQuery);
}

void ESelectPhone(uint32_t index, const char* idText) {
  if (refusedHere("ESelectPhone", false)) return;
  if (Engine* e = slotAt(index)) e->selectPhoneByText(idText);
}

uint64_t ESetPasscode(const uint8_t* phoneId16, const char* passcode) {
  if (refusedHere("ESetPasscode", false)) return 0;
  Engine* slot0 = api.slotTable[0];
  if (slot0 == nullptr || phoneId16 == nullptr || passcode == nullptr) return 0;
  uint64_t h = engine::passcodeHash(passcode);
  engine::phoneDirectory().reset(engine::PhoneId::fromBytes(phoneId16));
  slot0->refreshAllSlots();
  return h;
}

void ESetActiveIdx(uint32_t index) {
  if (refusedHere("ESetActiveIdx", false)) return;
  for (int32_t j = 0; j < api.openedCount && j < engine::kMaxSlots; ++j) {
    if (api.slotTable[j] == nullptr) break;
    api.slotTable[j]->setActiveSlot(false);
  }
  if (Engine* e = slotAt(index)) e->setActiveSlot(true);
}

void ESetBlank(uint8_t blank) {
  if (refusedHere("ESetBlank", false)) return;
  for (Engine* e : api.slotTable)
    if (e != nullptr) e->setBlank(blank != 0);
}

void ESetVideoFormat(uint32_t index, int32_t resolutionIndex) {
  if (refusedHere("ESetVideoFormat", false)) return;
  if (Engine* e = slotAt(index)) e->setVideoFormat(resolutionIndex);
}

void ERefresh(void) {
  if (refusedHere("ERefresh", false)) return;
  if (Engine* e = api.slotTable[0]) e->setRebrowseBudget(10);
}

void EFocus(uint32_t index, float x, float y, uint8_t flag) {
  if (refusedHere("EFocus", false)) return;
  sendToPhone(slotAt(index), engine::buildFocus(x, y, flag));
}

void EFocusDistance(uint32_t index, int32_t a, float b) {
  if (refusedHere("EFocusDistance", false)) return;
  sendToPhone(slotAt(index), engine::buildFocusDistance(a, b));
}

void ButtonEvent(uint32_t index, int32_t code, int32_t value) {
  if (refusedHere("ButtonEvent", false)) return;
  Engine* e = slotAt(index);
  if (e == nullptr) return;
  if (auto m = engine::buildButtonEvent(code, value)) sendToPhone(e, *m);
}

void EConnectAddress(uint32_t index, const char* address) {
  if (refusedHere("EConnectAddress", false)) return;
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
  for (Engine*& e : api.slotTable) {
    delete e;
    e = nullptr;
  }
  api.openedCount = 0;
  api.statusCallback = nullptr;
}
}  // namespace engine
#endif
