// The adb watcher against the fake adb, phones played by local TCP peers, and injected
// device events.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "support/skip_outside_ci.h"
#include "fake_adb_environment.h"
#include "spawned_tool.h"
#include "test_support.h"
#include "usb/usb_watcher.h"

namespace engine {
namespace {

using test::FakeAdbEnvironment;
using test::TcpPeer;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeAdbEnvironment);

struct Report {
  bool attached;
  PhoneId id;
  int32_t kind;
  std::string name;
  uint16_t port;
};

class RecordingListener : public AndroidPhoneListener {
 public:
  void androidPhoneAttached(const PhoneId& id, int32_t kind, const char* name, uint16_t port) override {
    std::lock_guard<std::mutex> g(lock_);
    reports_.push_back({true, id, kind, name, port});
  }
  void androidPhoneDetached(const PhoneId& id) override {
    std::lock_guard<std::mutex> g(lock_);
    reports_.push_back({false, id, 0, "", 0});
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }
  size_t count(bool attached) {
    auto r = reports();
    return size_t(std::count_if(r.begin(), r.end(), [&](const Report& x) { return x.attached == attached; }));
  }

 private:
  std::mutex lock_;
  std::vector<Report> reports_;
};

// The watcher asks for events once in every step of its waits and finds none, so the empty
// answers count its steps: the test measures waits in steps, not in seconds.
class InjectedEvents : public DeviceEventSource {
 public:
  struct Queue {
    std::mutex lock;
    std::deque<DeviceEvent> events;
    std::function<size_t()> scans;  // how many device listings the watcher has asked for
    int steps = -1;                 // since the last event was taken; -1: none taken
    size_t scansAtEvent = 0;
    int stepsToScan = -1;           // from taking the last event to the next listing
    void push(DeviceEvent e) {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(e);
      stepsToScan = -1;
    }
    int stepsBeforeNextScan() {
      std::lock_guard<std::mutex> g(lock);
      return stepsToScan;
    }
  };
  explicit InjectedEvents(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  DeviceEvent next() override {
    Queue& q = *queue_;
    std::lock_guard<std::mutex> g(q.lock);
    if (!q.events.empty()) {
      DeviceEvent e = q.events.front();
      q.events.pop_front();
      q.steps = 0;
      q.scansAtEvent = q.scans ? q.scans() : 0;
      return e;
    }
    if (q.steps >= 0) {
      if (q.scans && q.scans() > q.scansAtEvent) {
        q.stepsToScan = q.steps;
        q.steps = -1;
      } else {
        ++q.steps;
      }
    }
    return DeviceEvent::None;
  }

 private:
  std::shared_ptr<Queue> queue_;
};

class UsbWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAdbEnvironment::reset();
    events_->scans = [] { return countLines("<devices>"); };
  }
  // Steps the watcher waited after taking the event before it listed the devices again.
  int stepsToNextScan(DeviceEvent e) {
    events_->push(e);
    EXPECT_TRUE(test::waitUntil([&] { return events_->stepsBeforeNextScan() >= 0; }, 60));
    return events_->stepsBeforeNextScan();
  }
  void TearDown() override {
    watcher_.reset();
    EXPECT_TRUE(test::waitUntil([] { return test::childProcesses().empty(); }, 5.0))
        << "an adb child was left behind";
  }

  // Cycles come only when an event is injected (or after 30 s).
  UsbWatcherOptions options(uint16_t infoBase = 4600, uint16_t streamBase = 4699) {
    UsbWatcherOptions o;
    o.infoPortBase = infoBase;
    o.streamPortBase = streamBase;
    o.events = std::make_unique<InjectedEvents>(events_);
    return o;
  }
  void start(UsbWatcherOptions o) { watcher_ = std::make_unique<UsbWatcher>(&listener_, std::move(o)); }

  static size_t countLines(const std::string& line) {
    auto log = FakeAdbEnvironment::log();
    return size_t(std::count(log.begin(), log.end(), line));
  }
  // The startup listing and the first cycle's scan.
  static bool firstCycleScanned() { return countLines("<devices>") >= 2; }
  static std::string forwardLine(const std::string& serial, uint16_t local, uint16_t phone) {
    return "<-s><" + serial + "><forward><tcp:" + std::to_string(local) + "><tcp:" + std::to_string(phone) + ">";
  }

  std::shared_ptr<InjectedEvents::Queue> events_ = std::make_shared<InjectedEvents::Queue>();
  RecordingListener listener_;
  std::unique_ptr<UsbWatcher> watcher_;
};

// The debug bridge's server may be the user's: at the end the watcher removes only the
// forwards it made, and stops the server only when its own "devices" started it.
TEST_F(UsbWatcherTest, FirstDeviceGetsTheBasePortsAndTheEndUndoesOnlyOurOwn) {
  struct Case {
    const char* what;
    bool weStartServer;
  } cases[] = {{"the user's server", false}, {"a server our listing started", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAdbEnvironment::reset();
    if (c.weStartServer) test::writeFile(FakeAdbEnvironment::dir + "/starts-server", "");
    // Base ports the test holds, so that the probe of the first info port meets no one else's.
    TcpPeer info([](int, const std::atomic<bool>&) {}), stream([](int, const std::atomic<bool>&) {});
    const uint16_t p = info.port(), q = stream.port();
    FakeAdbEnvironment::setDevices("List of devices attached\nSER1\tdevice\n");
    start(options(p, q));
    ASSERT_TRUE(test::waitUntil([&] { return countLines(forwardLine("SER1", q, 4699)) == 1; }, 30));
    watcher_.reset();  // every command of the end is waited for
    std::vector<std::string> expected = {
        "<devices>",
        "<devices>",
        forwardLine("SER1", p, 4697),
        forwardLine("SER1", q, 4699),
        "<-s><SER1><forward><--remove><tcp:" + std::to_string(p) + ">",
        "<-s><SER1><forward><--remove><tcp:" + std::to_string(q) + ">",
    };
    if (c.weStartServer) expected.push_back("<kill-server>");
    // The forwards may be removed in any order.
    auto got = FakeAdbEnvironment::log();
    if (got.size() >= 6) std::sort(got.begin() + 4, got.begin() + 6);
    std::sort(expected.begin() + 4, expected.begin() + 6);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(test::childProcesses().empty());
  }
}

// No adb outlives the watcher: a command that is still running at the end is given the
// bounded wait, then ended.
TEST_F(UsbWatcherTest, TheEndLeavesNoAdbRunning) {
  struct Case {
    const char* what;
    const char* slowCommand;
    const char* seconds;
  } cases[] = {{"a slow server stop", "kill-server", "0.5"}, {"a listing that never ends", "devices", "8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAdbEnvironment::reset();
    test::writeFile(FakeAdbEnvironment::dir + "/starts-server", "");
    test::writeFile(FakeAdbEnvironment::dir + "/sleep-" + c.slowCommand, c.seconds);
    UsbWatcherOptions o = options();
    o.teardownMilliseconds = 2000;
    start(std::move(o));
    ASSERT_TRUE(test::waitUntil([] { return countLines("<devices>") >= 1; }, 10));
    watcher_.reset();
    EXPECT_TRUE(test::childProcesses().empty());
    std::filesystem::remove(FakeAdbEnvironment::dir + "/sleep-" + c.slowCommand);
  }
}

TEST_F(UsbWatcherTest, AddedDeviceMovesTheKnownOnesUp) {
  auto kind2 = TcpPeer::answering(test::announcement(test::phoneIdOf(7), 2, "Phone"));
  auto peers = test::peersOnConsecutivePorts({kind2, kind2});
  ASSERT_EQ(peers.size(), 2u);
  const uint16_t p = peers[0]->port(), s = 30000;
  FakeAdbEnvironment::setDevices("A\tdevice\n");
  start(options(p, s));
  ASSERT_TRUE(test::waitUntil([&] { return listener_.count(true) == 1; }, 10));
  FakeAdbEnvironment::setDevices("A\tdevice\nB\tdevice\n");
  events_->push(DeviceEvent::Removal);  // the next cycle comes at once
  ASSERT_TRUE(test::waitUntil([&] { return listener_.count(true) == 3; }, 10));

  std::vector<std::string> forwards;
  for (const std::string& line : FakeAdbEnvironment::log())
    if (line.find("<forward>") != std::string::npos) forwards.push_back(line);
  EXPECT_EQ(forwards, (std::vector<std::string>{
                          forwardLine("A", p, 4697), forwardLine("A", s, 4699),
                          forwardLine("A", p + 1, 4697), forwardLine("A", s + 1, 4699),
                          forwardLine("B", p, 4697), forwardLine("B", s, 4699)}));
  auto reports = listener_.reports();
  EXPECT_EQ(reports[0].port, s);
  EXPECT_EQ(reports[1].port, s + 1);  // A, probed through its new forward
  EXPECT_EQ(reports[2].port, s);      // B
  EXPECT_EQ(listener_.count(false), 0u);
}

TEST_F(UsbWatcherTest, ProbeOutcomesDecideWhatIsReportedAndReplayed) {
  const PhoneId a = test::phoneIdOf(1), b = test::phoneIdOf(2);
  auto peers = test::peersOnConsecutivePorts({
      TcpPeer::answering(test::announcement(a, 2, "Pixel")),
      TcpPeer::answering(test::announcement(b, 0, "")),  // announces, but no kind
      TcpPeer::answering(test::message(3, 4)),           // answers with a Ping only
  });
  ASSERT_EQ(peers.size(), 3u);
  const uint16_t s = 31000;
  FakeAdbEnvironment::setDevices("SA\tdevice\nSB\tdevice\nSC\tdevice\n");
  start(options(peers[0]->port(), s));
  ASSERT_TRUE(test::waitUntil([&] { return listener_.reports().size() == 3; }, 15));

  auto reports = listener_.reports();
  EXPECT_TRUE(reports[0].attached);
  EXPECT_EQ(reports[0].id, a);
  EXPECT_EQ(reports[0].kind, 2);
  EXPECT_EQ(reports[0].name, "Pixel");
  EXPECT_EQ(reports[0].port, s);
  EXPECT_TRUE(reports[1].attached);
  EXPECT_EQ(reports[1].id, b);
  EXPECT_EQ(reports[1].kind, 0);
  EXPECT_EQ(reports[1].port, s + 1);
  EXPECT_FALSE(reports[2].attached);  // the Ping-only phone, at the end of the cycle
  EXPECT_TRUE(reports[2].id.isZero());

  RecordingListener replay;
  watcher_->attach(&replay);
  auto replayed = replay.reports();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, a);
  EXPECT_EQ(replayed[0].port, s);
  EXPECT_EQ(replayed[0].name, "Pixel");
  watcher_->attach(nullptr);
}

TEST_F(UsbWatcherTest, AnnouncementBeforeTheInfoPortClosesStillCounts) {
  const PhoneId id = test::phoneIdOf(9);
  auto bytes = test::announcement(id, 2, "Quick");
  TcpPeer peer([bytes](int fd, const std::atomic<bool>&) { test::sendAll(fd, bytes.data(), bytes.size()); });
  FakeAdbEnvironment::setDevices("Q\tdevice\n");
  start(options(peer.port(), 32000));
  ASSERT_TRUE(test::waitUntil([&] { return !listener_.reports().empty(); }, 10));
  EXPECT_TRUE(listener_.reports()[0].attached);
  EXPECT_EQ(listener_.reports()[0].id, id);
}

TEST_F(UsbWatcherTest, MissingAdbInTheFirstOutputEndsTheThread) {
  for (const char* output : {"/bin/sh: 1: adb: not found\n", "exec: adb: No such file or directory\n"}) {
    FakeAdbEnvironment::reset();
    FakeAdbEnvironment::setDevices(output);
    start(options());
    ASSERT_TRUE(test::waitUntil([&] { return watcher_->finished(); }, 10)) << output;
    EXPECT_EQ(FakeAdbEnvironment::log(), std::vector<std::string>{"<devices>"});  // no kill-server
    watcher_.reset();
  }
}

TEST_F(UsbWatcherTest, AdbThatCannotStartIsRecordedAndFindsNothing) {
  auto o = options();
  o.adbProgram = "adb-that-is-not-installed";
  o.quietSteps = 1;
  start(std::move(o));
  ASSERT_TRUE(test::waitUntil([] { return !test::storedErrorRecord().empty(); }, 5));
  EXPECT_EQ(test::storedErrorRecord(), "we:mc.2:106");
  test::sleepFor(0.5);
  EXPECT_FALSE(watcher_->finished());
  EXPECT_TRUE(listener_.reports().empty());
}

TEST_F(UsbWatcherTest, EventsCutTheQuietWaitShort) {
  start(options());
  ASSERT_TRUE(test::waitUntil(firstCycleScanned, 30));
  // An arrival waits the 20 further steps a new device needs; a removal ends the wait at once.
  // (The step that took the event counts as one.)
  EXPECT_EQ(stepsToNextScan(DeviceEvent::Arrival), 21);
  EXPECT_EQ(stepsToNextScan(DeviceEvent::Removal), 1);
}

TEST_F(UsbWatcherTest, ResumeDropsTheListSilentlyThenFindsEveryDeviceAgain) {
  const PhoneId id = test::phoneIdOf(4);
  TcpPeer peer(TcpPeer::answering(test::announcement(id, 2, "Sleepy")));
  FakeAdbEnvironment::setDevices("Z\tdevice\n");
  start(options(peer.port(), 33000));
  ASSERT_TRUE(test::waitUntil([&] { return listener_.count(true) == 1; }, 10));
  ASSERT_EQ(countLines(forwardLine("Z", peer.port(), 4697)), 1u);

  // The resume wait: 50 steps whatever else happens, then the list starts afresh.
  EXPECT_EQ(stepsToNextScan(DeviceEvent::Resume), 51);
  ASSERT_TRUE(test::waitUntil([&] { return listener_.count(true) == 2; }, 30));
  EXPECT_EQ(listener_.count(false), 0u);
  // Found as new: forwarded again before it was probed again.
  EXPECT_EQ(countLines(forwardLine("Z", peer.port(), 4697)), 2u);
  EXPECT_EQ(countLines(forwardLine("Z", 33000, 4699)), 2u);
}

TEST_F(UsbWatcherTest, SimulatedPhoneIsReportedWithItsStreamPort) {
#ifndef PHONE_SIM
  SKIP_OUTSIDE_CI("the phone simulator is not part of this build");
#else
  test::SimulatedPhone phone(PHONE_SIM, "2a000000000000000000000000000001", "Sim Phone");
  ASSERT_TRUE(phone.up());
  FakeAdbEnvironment::setDevices("List of devices attached\nSIM\tdevice\n");
  // The fake adb forwards nothing, so the first ports handed out are the simulator's own.
  start(options(phone.infoPort, phone.streamPort));
  ASSERT_TRUE(test::waitUntil([&] { return listener_.count(true) == 1; }, 10));
  Report r = listener_.reports()[0];
  EXPECT_EQ(r.id.idText(), "42");
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.name, "Sim Phone");
  EXPECT_EQ(r.port, phone.streamPort);
  watcher_.reset();
  phone.tool.stop();
#endif
}

}  // namespace
}  // namespace engine
