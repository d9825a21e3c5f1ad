// Host mistakes the exports must survive: ending a slot, or calling other exports, from inside
// a callback or the log callback, and a second EInitialize while slots exist.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "api/engine_api.h"
#include "common/log.h"
#include "directory/phone_directory.h"
#include "engine/engine_core.h"
#include "engine/engine_registry.h"
#include "engine/fake_environment.h"
#include "engine/phone_messages.h"
#include "media_video/error_record_probe.h"

namespace engine {
void resetExportsForTesting();
}

namespace engine::testing {
namespace {

std::atomic<int> uninitializeCalls{0};
std::atomic<int> logUninitializeCalls{0};
std::atomic<int> linesAfterReplacement{0};
std::atomic<int> reportsDone{0};
void resetCounters() {
  uninitializeCalls = 0;
  logUninitializeCalls = 0;
  linesAfterReplacement = 0;
  reportsDone = 0;
}

class ApiMisuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetCounters();
    useTemporarySettings();
    takeErrorRecord();
    setEngineEnvironment(&env);
  }
  void TearDown() override {
    resetExportsForTesting();
    setEngineEnvironment(nullptr);
    phoneDirectory().clear();
  }
  // Waits for the error record, which a refusal leaves last.
  static std::optional<std::string> waitForErrorRecord() {
    std::optional<std::string> record;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(record = takeErrorRecord()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return record;
  }
  // Slot 0 with a phone connected over a fake link.
  FakeLink* connectSlot0() {
    PhoneId id = makeId(3);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    phoneDirectory().phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&a), htons(4699));
    if (!engineRegistry().entries[0]->connect(id)) return nullptr;
    return env.lastLink();
  }
  FakeEnvironment env;
};

void endOwnSlot(int32_t slot, int32_t, int32_t, int32_t, int32_t) {
  if (uninitializeCalls++ == 0) EUninitialize(uint32_t(slot));
}

// The link thread is inside the slot's callback; ending the slot there would wait for that
// callback forever. It is refused and noted, and the host can end the slot afterwards.
TEST_F(ApiMisuseTest, UninitializeFromTheSlotsOwnCallbackIsRefused) {
  EInitialize(1, nullptr);
  SetCallback(0, nullptr, nullptr, nullptr, endOwnSlot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  PhoneId id = makeId(3);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  phoneDirectory().phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&a), htons(4699));
  ASSERT_TRUE(engineRegistry().entries[0]->connect(id));
  env.lastLink()->deliverOnOwnThread(phoneMessage(19, 20));  // IntQuadA, on the link's thread
  // The counter moves before the refusal is noted: wait for the note itself.
  EXPECT_EQ(waitForErrorRecord(), std::optional<std::string>("we:ui:902"));
  EXPECT_EQ(uninitializeCalls.load(), 1);
  ASSERT_NE(engineRegistry().entries[0], nullptr);
  EUninitialize(0);  // from the host's thread: ends it
  EXPECT_EQ(engineRegistry().entries[0], nullptr);
}

void endSlotOnStreamingLine(int32_t, const char* text) {
  if (std::strstr(text, "status 3") != nullptr && logUninitializeCalls++ == 0) EUninitialize(0);
}

// The status line is logged on the link's thread, which the slot's teardown joins: ending the
// slot from the log callback there must be refused, not end the host.
TEST_F(ApiMisuseTest, LogCallbackEndingTheSlotIsRefused) {
  EInitialize(1, nullptr);
  FakeLink* link = connectSlot0();
  ASSERT_NE(link, nullptr);
  ESetLogCallback(endSlotOnStreamingLine);
  link->deliverOnOwnThread(phoneMessage(5, 4));  // StreamActive: the phone streams
  EXPECT_EQ(waitForErrorRecord(), std::optional<std::string>("we:ui:903"));
  ESetLogCallback(nullptr);
  EXPECT_EQ(logUninitializeCalls.load(), 1);
  ASSERT_NE(engineRegistry().entries[0], nullptr);
  EUninitialize(0);
  EXPECT_EQ(engineRegistry().entries[0], nullptr);
}

std::function<void()> insideLog;  // run by the next line logged on the test's thread
std::thread::id logTestThread;
void runInsideLog(int32_t, const char*) {
  if (std::this_thread::get_id() != logTestThread || !insideLog) return;
  auto f = std::move(insideLog);
  insideLog = nullptr;
  f();
}
void countLines(int32_t, const char*) { linesAfterReplacement++; }

// From inside the log callback every export but ESetLogCallback is refused, noted, and
// changes nothing.
TEST_F(ApiMisuseTest, ExportsFromInsideTheLogCallbackAreRefused) {
  EInitialize(1, nullptr);
  logTestThread = std::this_thread::get_id();
  ESetLogCallback(runInsideLog);
  const uint8_t id[16] = {3};
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"EInitialize", [] { EInitialize(2, nullptr); }},
      {"EOpen", [] { EXPECT_EQ(EOpen(), -1); }},
      {"EUninitialize", [] { EUninitialize(0); }},
      {"SetCallback", [] { SetCallback(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"SetIdleCallback", [] { SetIdleCallback(0, nullptr); }},
      {"ESelectPhone", [] { ESelectPhone(0, "3"); }},
      {"ESetPasscode", [&] { EXPECT_EQ(ESetPasscode(id, "1234"), 0u); }},
      {"ESetActiveIdx", [] { ESetActiveIdx(0); }},
      {"ESetBlank", [] { ESetBlank(1); }},
      {"ESetVideoFormat", [] { ESetVideoFormat(0, 3); }},
      {"ERefresh", [] { ERefresh(); }},
      {"EFocus", [] { EFocus(0, 0.5f, 0.5f, 1); }},
      {"EFocusDistance", [] { EFocusDistance(0, 1, 0.5f); }},
      {"ButtonEvent", [] { ButtonEvent(0, 4, 1); }},
      {"EConnectAddress", [] { EConnectAddress(0, "192.0.2.1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insideLog = c.call;
    logLine(LogLevel::Info, "a line");
    EXPECT_FALSE(insideLog);  // it ran
    EXPECT_EQ(takeErrorRecord(), std::optional<std::string>("we:ui:903"));
  }
  EXPECT_EQ(engineRegistry().entries[1], nullptr);
  ASSERT_NE(engineRegistry().entries[0], nullptr);
  EXPECT_FALSE(engineRegistry().entries[0]->isActiveSlot());
  EXPECT_TRUE(env.cameras.empty());  // not opened
  // Replacing the callback is what the log callback may do.
  insideLog = [] { ESetLogCallback(countLines); };
  logLine(LogLevel::Info, "a line");
  EXPECT_EQ(takeErrorRecord(), std::nullopt);
  logLine(LogLevel::Info, "a line");
  EXPECT_EQ(linesAfterReplacement.load(), 1);
  ESetLogCallback(nullptr);
  EXPECT_EQ(EOpen(), 0);  // the refused EOpen opened nothing
}

void callExportsFromReport(int32_t slot, int32_t, int32_t, int32_t, int32_t) {
  if (reportsDone.load() != 0) return;
  EUninitialize(1);
  EXPECT_EQ(EOpen(), -1);
  ESetActiveIdx(uint32_t(slot));
  EFocus(uint32_t(slot), 0.25f, 0.75f, 1);
  reportsDone++;
}

// From a slot's callback the slot-table exports are refused for every slot (ending one could
// wait for this very thread); the others are done.
TEST_F(ApiMisuseTest, SlotTableExportsFromACallbackAreRefusedTheOthersDone) {
  EInitialize(2, nullptr);
  SetCallback(0, nullptr, nullptr, nullptr, callExportsFromReport, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  FakeLink* link = connectSlot0();
  ASSERT_NE(link, nullptr);
  link->deliver(formatOffer({{1280, 720, 30}}));  // the link becomes the active one
  link->clearSent();
  link->deliverOnOwnThread(phoneMessage(19, 20));  // IntQuadA, on the link's thread
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reportsDone.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(reportsDone.load(), 1);
  EXPECT_EQ(takeErrorRecord(), std::optional<std::string>("we:ui:902"));
  EXPECT_NE(engineRegistry().entries[1], nullptr);
  EXPECT_TRUE(engineRegistry().entries[0]->isActiveSlot());
  auto types = link->sentTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), uint8_t(0x12)), types.end());  // Focus
  EXPECT_EQ(EOpen(), 0);
}

TEST_F(ApiMisuseTest, SecondInitializeWhileSlotsExistIsRefused) {
  EInitialize(2, nullptr);
  EngineCore* first[2] = {engineRegistry().entries[0], engineRegistry().entries[1]};
  EInitialize(4, nullptr);
  EXPECT_EQ(takeErrorRecord(), std::optional<std::string>("we:ui:901"));
  EXPECT_EQ(engineRegistry().entries[0], first[0]);
  EXPECT_EQ(engineRegistry().entries[1], first[1]);
  EXPECT_EQ(engineRegistry().entries[2], nullptr);
  // Once every slot is ended a new start is allowed; slots already opened stay opened.
  EXPECT_EQ(EOpen(), 0);
  EUninitialize(0);
  EUninitialize(1);
  EInitialize(2, nullptr);
  EXPECT_NE(engineRegistry().entries[0], nullptr);
  EXPECT_EQ(EOpen(), 1);
}

}  // namespace
}  // namespace engine::testing
