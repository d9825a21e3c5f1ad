// The exported functions, driven as a host drives them, with a fake environment.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <vector>

#include "api/engine_api.h"
#include "directory/phone_directory.h"
#include "engine/engine_core.h"
#include "engine/engine_registry.h"
#include "engine/fake_environment.h"
#include "engine/phone_messages.h"
#include "link/messages.h"

namespace engine {
// Drives the exported functions against a fake environment and checks what comes back through the
// status callback, the callback table, the fake links, the fake cameras and the engine registry.
// The exports work on process-wide state, so the fixture installs its environment before each test
// and takes exports, environment and phone directory down afterwards. Most tests initialize the
// slots first and then fetch an engine from the registry; those that need a stream let the fixture
// connect the slot and play the phone's side. Host callbacks carry no context pointer beyond the
// slot number, so they record into namespace-level variables.
void resetExportsForTesting();
}

namespace engine::testing {
namespace {

struct StatusCall {
  int32_t slot, value;
};
std::mutex statusMutex;
// Outlives the single test, so SetUp empties it. Calls stay in arrival order, which the test of
// opening in order relies on.
std::vector<StatusCall> statusCalls;
void recordStatus(int32_t slot, int32_t value) {
  std::lock_guard lock(statusMutex);
  statusCalls.push_back({slot, value});
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statusCalls.clear();
    setEngineEnvironment(&env);
  }
  // Exports are reset while the fake environment is still installed. The environment pointer must
  // be gone before env, a member of this fixture, is destroyed.
  void TearDown() override {
    resetExportsForTesting();
    setEngineEnvironment(nullptr);
    phoneDirectory().clear();
  }
  // Slot index makes a fake link stream: the phone sends its formats on it.
  // The link is the slot's own (only such a link becomes active), made by connecting it.
  FakeLink* streamOn(uint32_t slot) {
    // The slot must already have been filled by EInitialize; the entry is used without a null
    // check.
    EngineCore* e = engineRegistry().entries[slot];
    // Each slot gets a phone of its own, id 40 for slot 0 and 41 for slot 1, so two slots can
    // stream at once without sharing a phone.
    PhoneId id = makeId(uint8_t(40 + slot));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port argument is in network byte order, hence htons, and is given apart from the
    // address, whose own port stays 0.
    phoneDirectory().phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&a), htons(4699));
    if (!e->connect(id)) return nullptr;
    // Has to be fetched right after connect, because the environment only hands out the latest
    // link.
    FakeLink* raw = env.lastLink();
    raw->deliver(formatOffer({{1280, 720, 30}}));
    // The engine has answered the offer by now. Dropping those answers leaves a test with just the
    // messages its own calls cause.
    raw->clearSent();
    return raw;
  }
  FakeEnvironment env;
  std::vector<std::unique_ptr<FakeLink>> ownedLinks;
};

// The table has room for four engines. A request for 6 fills entries 0 to 3, yet each engine still
// reports 6 as its slot count.
TEST_F(ApiTest, InitializeClampsSlotsButKeepsTheCount) {
  EInitialize(6, recordStatus);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(engineRegistry().entries[i], nullptr);
    EXPECT_EQ(engineRegistry().entries[i]->slotCount(), 6);
  }
}

TEST_F(ApiTest, NoSlotsMeansNothingOpens) {
  EInitialize(0, recordStatus);
  EXPECT_EQ(EOpen(), -1);
  EXPECT_TRUE(statusCalls.empty());
}

TEST_F(ApiTest, OpensSlotsInOrderAndReportsEach) {
  EInitialize(4, recordStatus);
  std::vector<int32_t> results;
  // Five opens on four slots: the fifth finds none left and returns -1 without a status call, so
  // four calls are recorded for five results.
  for (int i = 0; i < 5; ++i) results.push_back(EOpen());
  EXPECT_EQ(results, (std::vector<int32_t>{0, 1, 2, 3, -1}));
  ASSERT_EQ(statusCalls.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(statusCalls[i].slot, i);
    EXPECT_EQ(statusCalls[i].value, 0);
  }
}

// The return value alone does not tell a host that the camera failed: EOpen returns slot 0 as
// usual, and -3 arrives only through the status callback.
TEST_F(ApiTest, FailedCameraIsReportedButTheSlotIndexReturned) {
  env.cameraSetUpResult = -3;
  EInitialize(1, recordStatus);
  EXPECT_EQ(EOpen(), 0);
  ASSERT_EQ(statusCalls.size(), 1u);
  EXPECT_EQ(statusCalls[0].value, -3);
}

// EOpen goes by a running count of opened slots, not by looking for a free entry. A slot removed
// after its turn is simply passed; one removed before its turn stops the count there, so slots 2
// and 3 cannot be reached either.
TEST_F(ApiTest, UninitializedSlotIsSkippedOrBlocksLaterOpens) {
  EInitialize(4, recordStatus);
  EXPECT_EQ(EOpen(), 0);
  EXPECT_EQ(EOpen(), 1);
  EUninitialize(1);
  EXPECT_EQ(EOpen(), 2);  // slot 1 is never opened again

  // Brings the running count back to 0; otherwise the second scenario would go on after slot 2.
  resetExportsForTesting();
  EInitialize(4, recordStatus);
  EXPECT_EQ(EOpen(), 0);
  EUninitialize(1);  // not opened yet: openedCount stays at 1 and that slot is gone
  EXPECT_EQ(EOpen(), -1);
  EXPECT_EQ(EOpen(), -1);
}

uint64_t noPasscode(int32_t, const uint8_t*, const char*) { return 0; }

// Index 4 is the first one past the table; the memory behind the table is not zero (the
// status callback is installed), so a bound off by one would act on it.
TEST_F(ApiTest, BadIndicesDoNothing) {
  EInitialize(1, recordStatus);
  // 0xFFFFFFFF is -1 when read as signed, so a bound checked only from above on a signed value
  // would let it through.
  for (uint32_t index : {4u, 5u, 9u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    SetCallback(index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    SetIdleCallback(index, noPasscode);
    ESelectPhone(index, "1");
    ESetActiveIdx(index);
    ESetVideoFormat(index, 3);
    EFocus(index, 1, 1, 1);
    EFocusDistance(index, 1, 1);
    ButtonEvent(index, 2, 0);
    EConnectAddress(index, "192.0.2.1");
    EUninitialize(index);
  }
  // The one real slot must be untouched: still registered after the EUninitialize calls and still
  // not active after the ESetActiveIdx calls.
  ASSERT_NE(engineRegistry().entries[0], nullptr);
  EXPECT_FALSE(engineRegistry().entries[0]->isActiveSlot());
  std::lock_guard lock(statusMutex);
  EXPECT_TRUE(statusCalls.empty());
}

TEST_F(ApiTest, ControlExportsSendThroughTheActiveLink) {
  EInitialize(1, recordStatus);
  FakeLink* link = streamOn(0);
  ASSERT_NE(link, nullptr);

  EFocus(0, 0.25f, 0.75f, 1);
  EFocusDistance(0, -3, 1.5f);
  ButtonEvent(0, 7, -5);
  ButtonEvent(0, 12, 1);  // no form for code 12: nothing is sent
  // Four calls, three messages, in call order, so the indices below are focus, distance and
  // button.
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), 3u);
  auto focus = buildFocus(0.25f, 0.75f, 1);
  EXPECT_EQ(sent[0], Bytes(focus.begin(), focus.end()));
  auto distance = buildFocusDistance(-3, 1.5f);
  EXPECT_EQ(sent[1], Bytes(distance.begin(), distance.end()));
  EXPECT_EQ(sent[2][3], 0x10);
  // The button value -5 goes out as the float -1.0, not as -5.
  EXPECT_EQ(loadF32(&sent[2][8]), -1.0f);
}

TEST_F(ApiTest, ControlExportsWithoutActiveLinkDropSilently) {
  // Slot 1 streams; slot 0 has no active link, and its stream stop leaves none either.
  EInitialize(2, recordStatus);
  FakeLink* other = streamOn(1);
  FakeLink* stopped = streamOn(0);
  // Type 2 is the stream stop. It takes the active link from the slot but leaves the link object
  // in place, so its sent list can still be inspected.
  stopped->deliver(phoneMessage(2, 4));
  stopped->clearSent();
  // Statuses reported while connecting and stopping do not count here, only those the control
  // calls might cause.
  statusCalls.clear();
  EFocus(0, 1, 2, 0);
  EFocusDistance(0, 4, 0.5f);
  ButtonEvent(0, 4, 9);
  EXPECT_TRUE(stopped->sent().empty());
  EXPECT_TRUE(other->sent().empty());
  EXPECT_TRUE(statusCalls.empty());
  EFocus(1, 1, 2, 0);
  EXPECT_EQ(other->sent().size(), 1u);  // the streaming slot still sends
}

TEST_F(ApiTest, PasscodeHashIsSignExtendingFnv1a) {
  uint8_t id[16] = {7};
  EXPECT_EQ(ESetPasscode(id, "x"), 0u);  // no slot 0: nothing is hashed
  EInitialize(1, recordStatus);
  struct Case {
    const char* text;
    uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},  // offset basis
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  // Every byte in these texts is below 0x80, where sign extension changes nothing, so the
  // published hash values hold.
  for (const Case& c : cases) EXPECT_EQ(ESetPasscode(id, c.text), c.hash) << c.text;
  // Published FNV-1a of the one byte 0x80; sign extension sets the upper bits too.
  uint64_t published = (0xcbf29ce484222325ull ^ 0x80) * 0x100000001b3ull;
  // As a signed char 0x80 is -128, which widens to 0xffffffffffffff80. The xor therefore flips
  // bits 7 to 63 of the basis instead of bit 7 alone, before the multiplication.
  uint64_t extended = (0xcbf29ce484222325ull ^ 0xffffffffffffff80ull) * 0x100000001b3ull;
  EXPECT_NE(ESetPasscode(id, "\x80"), published);
  EXPECT_EQ(ESetPasscode(id, "\x80"), extended);
}

TEST_F(ApiTest, PasscodeResetsThePhoneToIdle) {
  EInitialize(1, recordStatus);
  PhoneId id = makeId(9);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  phoneDirectory().phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&a), htons(4699));
  // Built by hand and never connected; the directory finds the phone through the link's phoneId,
  // so that has to be set first.
  FakeLink link(engineRegistry().entries[0]);
  link.phoneId = id;
  phoneDirectory().recordLinkState(link, LinkState::PasscodeRequired);
  ESetPasscode(id.bytes.data(), "1234");
  EXPECT_EQ(phoneDirectory().linkStateOf(id), LinkState::Idle);
}

TEST_F(ApiTest, ActiveIndexAndBlankReachTheSlots) {
  EInitialize(2, recordStatus);
  EOpen();
  EOpen();
  ESetActiveIdx(1);
  EXPECT_FALSE(engineRegistry().entries[0]->isActiveSlot());
  EXPECT_TRUE(engineRegistry().entries[1]->isActiveSlot());
  // Activating one slot deactivates the other, so the check runs in both directions.
  ESetActiveIdx(0);
  EXPECT_TRUE(engineRegistry().entries[0]->isActiveSlot());
  EXPECT_FALSE(engineRegistry().entries[1]->isActiveSlot());
  // The argument is a flag, not a slot index: one call blanks both cameras.
  ESetBlank(1);
  ASSERT_EQ(env.cameras.size(), 2u);
  EXPECT_TRUE(env.cameras[0]->blank);
  EXPECT_TRUE(env.cameras[1]->blank);
}

// ---- the callback table ----

std::mutex reportMutex;
std::vector<std::pair<int32_t, int32_t>> videoSizes;
void onVideoSize(int32_t, int32_t w, int32_t h) {
  std::lock_guard lock(reportMutex);
  videoSizes.push_back({w, h});
}
std::vector<std::string> listItems;
// Joins all fields into one string, so a single comparison covers order, count and content: "1:2:b
// [WiFi]:1" is item 1, id "2", that name, current.
void onPhoneListItem(int32_t, int32_t item, const char* idText, const char* name, int32_t current) {
  std::lock_guard lock(reportMutex);
  listItems.push_back(std::to_string(item) + ":" + idText + ":" + name + ":" + std::to_string(current));
}

TEST_F(ApiTest, VideoSizeIsReportedOnceAndOnlyWhenInstalled) {
  videoSizes.clear();
  EInitialize(1, recordStatus);
  HostSink* host = dynamic_cast<HostSink*>(engineRegistry().entries[0]);
  ASSERT_NE(host, nullptr);
  host->reportVideoSize(1280, 720);  // no callback yet: the pair is not stored
  SetCallback(0, nullptr, onVideoSize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr);
  // Had the call before SetCallback stored its pair, this one would count as a repeat and never
  // reach the host.
  host->reportVideoSize(1280, 720);
  host->reportVideoSize(1280, 720);
  host->reportVideoSize(640, 360);
  EXPECT_EQ(videoSizes, (std::vector<std::pair<int32_t, int32_t>>{{1280, 720}, {640, 360}}));
}

TEST_F(ApiTest, PhoneListCallsOncePerPhone) {
  listItems.clear();
  EInitialize(1, recordStatus);
  SetCallback(0, nullptr, nullptr, onPhoneListItem, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr);
  HostSink* host = dynamic_cast<HostSink*>(engineRegistry().entries[0]);
  host->reportPhoneList({});
  EXPECT_TRUE(listItems.empty());
  // The item number is the position in the list. The id is passed on as text, so "-1" arrives
  // unchanged.
  host->reportPhoneList({{"1", "a", false}, {"2", "b [WiFi]", true}, {"-1", "c", false}});
  EXPECT_EQ(listItems, (std::vector<std::string>{"0:1:a:0", "1:2:b [WiFi]:1", "2:-1:c:0"}));
}

// Above zero while a callback is running. The 20 ms sleep in slowQuad makes it likely that
// teardown starts in the middle of a call.
std::atomic<int> quadCallsInProgress{0};
std::atomic<int> quadCalls{0};
void slowQuad(int32_t, int32_t, int32_t, int32_t, int32_t) {
  quadCallsInProgress++;
  quadCalls++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  quadCallsInProgress--;
}

TEST_F(ApiTest, TeardownWaitsForCallbacksAndAllowsNoneAfter) {
  EInitialize(1, recordStatus);
  SetCallback(0, nullptr, nullptr, nullptr, slowQuad, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr);
  PhoneId id = makeId(3);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  phoneDirectory().phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&a), htons(4699));
  ASSERT_TRUE(engineRegistry().entries[0]->connect(id));
  FakeLink* link = env.lastLink();
  ASSERT_NE(link, nullptr);
  link->feedRepeatedly(phoneMessage(19, 20));  // IntQuadA from the link's own thread
  // The wait is bounded, so a callback that never arrives fails the test instead of hanging it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (quadCalls < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(quadCalls.load(), 3);

  // Called from the test's thread while the link's thread is still feeding. It must not return
  // before a running callback has finished, and link must not be used after it.
  EUninitialize(0);
  EXPECT_EQ(quadCallsInProgress.load(), 0);
  // The link and its feeding thread went with the slot: nothing is left that could call.
  EXPECT_EQ(env.lastLink(), nullptr);
}

}  // namespace
}  // namespace engine::testing
