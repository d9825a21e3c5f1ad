// Lifetimes and locks of a slot under the thread orders that hurt: a link let go while it
// sets up its stream, a send that blocks, a link that fails before its connect returns, a
// format choice that races with the host's, a failed cable connect, a slot that never runs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/engine_registry.h"
#include "link/messages.h"

namespace engine::testing {
namespace {

bool waitFor(const std::function<bool()>& done, double seconds = 10.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Holds one thread at a point until the test lets it go.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, open = false;
  void pass() {
    std::unique_lock<std::mutex> g(lock);
    entered = true;
    changed.notify_all();
    changed.wait(g, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    changed.notify_all();
  }
};

uint8_t typeOf(const uint8_t* data, size_t length) { return length >= 4 ? data[3] : 0; }

class LifetimeTest : public EngineFixture {
 protected:
  // A phone reachable over IPv4 and IPv6, so that one failed path leaves it listed.
  void addPhone(const PhoneId& id, const char* name = "A") {
    addNetworkPhone(id, name);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    phoneDirectory().phoneFound(id, 2, name, reinterpret_cast<sockaddr*>(&a6), htons(4699));
  }
  size_t linksMade() {
    std::lock_guard lock(env.mutex);
    return env.linksMade;
  }
};

// A link whose FormatOffer is still being answered when the slot lets it go must not become
// the slot's active link: nothing is set up for it and later sends find no link.
TEST_F(LifetimeTest, LinkLetGoDuringItsOfferNeverBecomesActive) {
  Engine& e = makeEngines(1);
  PhoneId id = makeId(1);
  addPhone(id);
  ASSERT_EQ(e.open(), 0);
  e.postConnect(id);
  ASSERT_TRUE(waitFor([&] { return linksMade() == 1 && linkIsTheSlots(e, id); }));
  FakeLink* link = env.lastLink();
  Gate gate;
  std::atomic<bool> first{true};
  link->beforeSend = [&](const uint8_t* d, size_t n) {
    if (typeOf(d, n) == 17 && first.exchange(false)) gate.pass();  // the EngineInfo reply
  };
  link->deliverOnOwnThread(formatOffer({{1280, 720, 30}}));
  ASSERT_TRUE(gate.waitEntered());
  std::thread letGo([&] { e.disconnect(); });
  ASSERT_TRUE(waitFor([&] { return e.currentPhone().isZero(); }));  // detached, being destroyed
  gate.release();
  letGo.join();
  EXPECT_EQ(env.decodersMade.load(), 0);
  EXPECT_FALSE(env.cameras.empty() ? false : env.cameras[0]->streaming.load());
  const auto focus = buildFocus(0.5f, 0.5f, 1);
  EXPECT_FALSE(e.sendOnActiveLink(focus.data(), focus.size()));
  e.stop();
}

// A send that blocks holds nothing that detaching the link or the registry needs: another
// slot takes the phone, and the slot table stays usable while the send is still stuck.
TEST_F(LifetimeTest, BlockedSendHoldsNoLockOthersNeed) {
  makeEngines(2);
  PhoneId id = makeId(2);
  addPhone(id);
  ASSERT_EQ(engines[0]->open(), 0);
  engines[0]->postConnect(id);
  ASSERT_TRUE(waitFor([&] { return linksMade() == 1 && linkIsTheSlots(*engines[0], id); }));
  FakeLink* link = env.lastLink();
  Gate gate;
  std::atomic<bool> armed{false};
  const auto focus = buildFocus(0.5f, 0.5f, 1);
  link->beforeSend = [&](const uint8_t* d, size_t n) {
    if (n == focus.size() && typeOf(d, n) == focus[3] && armed.exchange(false)) gate.pass();
  };
  link->deliver(formatOffer({{1280, 720, 30}}));
  armed = true;
  std::thread host([&] { engines[0]->sendOnActiveLink(focus.data(), focus.size()); });
  ASSERT_TRUE(gate.waitEntered());

  ASSERT_EQ(engines[1]->open(), 0);
  engines[1]->postConnect(id);
  // Slot 1 takes the links away at once, and waits for the send outside every lock.
  EXPECT_TRUE(waitFor([&] { return engines[0]->currentPhone().isZero(); }));
  auto refreshed = std::async(std::launch::async, [&] { engines[0]->refreshAllSlots(); });
  EXPECT_EQ(refreshed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  gate.release();
  host.join();
  EXPECT_TRUE(waitFor([&] { return engines[1]->currentPhone() == id && linksMade() == 2; }));
  engines[1]->stop();
  engines[0]->stop();
}

// Another slot may take the phone while this slot is still starting its new link: the link
// is destroyed only once the start is done with it.
TEST_F(LifetimeTest, PhoneTakenWhileItsLinkStarts) {
  makeEngines(2);
  PhoneId id = makeId(8);
  addPhone(id);
  Gate gate;
  std::atomic<bool> first{true};
  env.beforeStart = [&] {
    if (first.exchange(false)) gate.pass();
  };
  ASSERT_EQ(engines[0]->open(), 0);
  ASSERT_EQ(engines[1]->open(), 0);
  engines[0]->postConnect(id);
  ASSERT_TRUE(gate.waitEntered());
  engines[1]->postConnect(id);
  EXPECT_TRUE(waitFor([&] { return engines[0]->currentPhone().isZero(); }));
  gate.release();
  EXPECT_TRUE(waitFor([&] { return engines[1]->currentPhone() == id && linksMade() == 2; }));
  engines[1]->stop();
  engines[0]->stop();
}

// A link that fails before its connect has returned leaves the slot free to choose again.
TEST_F(LifetimeTest, LinkFailingBeforeItsConnectReturnsLeavesTheSlotFree) {
  Engine& e = makeEngines(1);
  PhoneId id = makeId(3);
  addPhone(id);
  std::atomic<int> starts{0};
  env.afterStart = [&](FakeLink& l) {
    if (starts++ == 0) l.listener()->linkConnectFailed(l);
  };
  ASSERT_EQ(e.open(), 0);
  e.postConnect(id);
  // The first link failed at once; the slot chose the phone again on its other address.
  EXPECT_TRUE(waitFor([&] { return linksMade() == 2 && linkIsTheSlots(e, id); }));
  e.stop();
}

// The engine thread's format follow-up and the host's ESetVideoFormat may run at once; the
// phone's last FormatChoice is the host's newer one.
TEST_F(LifetimeTest, LastFormatChoiceIsTheLatest) {
  Engine& e = makeEngines(1);
  PhoneId id = makeId(4);
  addPhone(id);
  ASSERT_EQ(e.open(), 0);
  ASSERT_TRUE(e.connect(id));
  FakeLink* link = env.lastLink();
  Gate gate;
  std::atomic<bool> armed{false};
  link->beforeSend = [&](const uint8_t* d, size_t n) {
    if (typeOf(d, n) == 11 && armed.exchange(false)) gate.pass();
  };
  link->deliver(formatOffer({{640, 360, 30}, {1280, 720, 30}, {1920, 1080, 30}}));
  auto choices = [&] {
    std::vector<uint32_t> widths;
    for (auto& m : link->sent())
      if (m.size() == 24 && m[3] == 11) widths.push_back(loadU32(&m[12]));
    return widths;
  };
  ASSERT_EQ(choices(), std::vector<uint32_t>{640});
  armed = true;
  e.setActiveSlot(true);  // the follow-up now wants 1280 x 720 ...
  ASSERT_TRUE(gate.waitEntered());
  e.setVideoFormat(6);  // ... while the host asks for 1920 x 1080
  gate.release();
  ASSERT_TRUE(waitFor([&] { return choices().size() >= 3; }));
  EXPECT_EQ(choices().back(), 1920u);
  e.stop();
}

// A cable connect through usbmuxd that fails costs its score once and falls back to the
// network without making the slot reconnect again and again.
TEST_F(LifetimeTest, FailedCableConnectFallsBackOnce) {
  env.usbmuxWatcher = true;
  Engine& e = makeEngines(1);
  static std::mutex listLock;
  static std::vector<std::string> lists;
  lists.clear();
  e.setCallbacks({.onPhoneListItem = [](int32_t, int32_t, const char*, const char* name, int32_t) {
    std::lock_guard g(listLock);
    lists.push_back(name);
  }});
  auto listCount = [] {
    std::lock_guard g(listLock);
    return lists.size();
  };
  PhoneId id = makeId(5);
  addNetworkPhone(id, "Phone");
  phoneDirectory().iosDeviceAttached(id, 2, 77, true, "Phone");
  ASSERT_EQ(e.open(), 0);
  e.postConnect(id);
  ASSERT_TRUE(waitFor([&] { return linksMade() == 1 && linkIsTheSlots(e, id); }));
  EXPECT_EQ(env.usbmuxConnects.load(), 1);
  FakeLink* link = env.lastLink();
  link->deliver(formatOffer({{1280, 720, 30}}));
  link->deliver(phoneMessage(8, 16));
  ASSERT_EQ(phoneDirectory().linkStateOf(id), LinkState::Streaming);
  for (size_t wanted = 1; wanted <= 2; ++wanted) {
    e.refreshAllSlots();
    ASSERT_TRUE(waitFor([&] { return listCount() >= wanted; }));
  }
  {
    std::lock_guard g(listLock);
    EXPECT_EQ(lists.back(), "Phone [USB]");  // the path this connect chose
  }
  EXPECT_EQ(env.usbmuxConnects.load(), 1);
  EXPECT_EQ(linksMade(), 1u);
  e.stop();
}

// A usbmuxd connect can take seconds; the slots, the link threads and the host's exports
// that need the slot table go on meanwhile.
TEST_F(LifetimeTest, SlowUsbmuxdConnectHoldsNoSharedLock) {
  env.usbmuxWatcher = true;
  Gate gate;
  env.duringUsbmuxConnect = [&] { gate.pass(); };
  makeEngines(2);
  PhoneId id = makeId(9);
  addNetworkPhone(id, "Phone");
  phoneDirectory().iosDeviceAttached(id, 2, 55, true, "Phone");
  std::thread connecting([&] { engines[1]->connect(id); });
  ASSERT_TRUE(gate.waitEntered());
  auto refreshed = std::async(std::launch::async, [&] { engines[0]->refreshAllSlots(); });
  EXPECT_EQ(refreshed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  gate.release();
  connecting.join();
  EXPECT_EQ(linksMade(), 1u);  // on to the network path
}

TEST_F(LifetimeTest, FailedCableConnectWithoutNetworkPathCountsOnce) {
  struct Case {
    int32_t kind;
    bool usbAvailable;
    int32_t usbScore, networkScore;
  } cases[] = {{2, false, -1, 0}, {7, true, -1, -1}};
  env.usbmuxWatcher = true;
  Engine& e = makeEngines(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PhoneId id = makeId(uint8_t(60 + c.kind));
    e.iosDeviceAttached(id, c.kind, 80 + uint32_t(c.kind), true, "Phone");
    e.iosDeviceAttached(id, c.kind, 90 + uint32_t(c.kind), false, "Phone");  // keeps it listed
    EXPECT_FALSE(e.connect(id));
    for (const PhoneEntry& p : phoneDirectory().snapshot()) {
      if (p.id != id) continue;
      EXPECT_EQ(p.usbAvailable, c.usbAvailable);
      EXPECT_EQ(p.usbScore, c.usbScore);
      EXPECT_EQ(p.networkScore, c.networkScore);
      EXPECT_EQ(p.linkState, LinkState::Failed);
    }
  }
}

// A slot whose engine thread does not run keeps at most one Refresh, however often it is
// asked; the Refresh it kept is done once it runs.
TEST_F(LifetimeTest, SlotThatDoesNotRunKeepsNoBacklog) {
  makeEngines(2);
  for (int i = 0; i < 1000; ++i) engines[0]->refreshAllSlots();
  engines[1]->postConnect(makeId(6));
  EXPECT_EQ(engines[0]->queuedRequests(), 1u);
  EXPECT_EQ(engines[1]->queuedRequests(), 1u);
  addNetworkPhone(makeId(7), "B");
  ASSERT_EQ(engines[0]->open(), 0);
  EXPECT_TRUE(waitFor([&] { return engines[0]->currentPhone() == makeId(7); }));
  engines[0]->stop();
}

}  // namespace
}  // namespace engine::testing
