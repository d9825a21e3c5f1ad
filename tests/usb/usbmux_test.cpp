// The usbmuxd watcher and IosLink through the real libusbmuxd, talking to the fake usbmuxd
// server; phones are played by local TCP peers behind the fake's tunnels.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "support/skip_outside_ci.h"
#include "spawned_tool.h"
#include "test_support.h"
#include "usb/ios_device_table.h"
#include "usb/ios_link.h"
#include "usb/usbmux_watcher.h"

namespace engine {
namespace {

using test::TcpPeer;

// libusbmuxd takes its server address from USBMUXD_SOCKET_ADDRESS, so this has to be set before a
// test opens a connection; otherwise the library would look for the machine's own usbmuxd.
class UsbmuxEnvironment : public ::testing::Environment {
 public:
  static inline std::string dir;
  void SetUp() override {
    dir = test::makeTempDir("mux");
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath()).c_str(), 1);
    std::filesystem::create_directory(dir + "/settings");
    ::setenv("TOVEK_SETTINGS_DIR", (dir + "/settings").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static std::string socketPath() { return dir + "/usbmuxd.sock"; }
};
// The initializer registers the environment before main runs, and googletest takes ownership of
// the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new UsbmuxEnvironment);

// The fake usbmuxd as a child, commanded through its standard input.
class FakeUsbmuxd : public test::SpawnedTool {
 public:
  FakeUsbmuxd() : SpawnedTool({FAKE_USBMUXD, "--socket", UsbmuxEnvironment::socketPath()}) {
    // Waits for the server's own word that it is up, so that a watcher or link created next does
    // not try the socket too early.
    waitFor("ready");
  }
  // Stops with the quit command here; the base destructor's stop() then finds the pid cleared and
  // the reader joined, and sends no SIGTERM.
  ~FakeUsbmuxd() { stop("quit"); }
};

// One listener call. A detach brings only the handle, so the other fields then hold fillers and
// should not be compared.
struct IosReport {
  bool attached;
  PhoneId id;
  int32_t kind;
  uint32_t handle;
  bool byCable;
  std::string name;
};

// A report and its time are stored under the same lock, so times()[i] belongs to reports()[i]. The
// getters return copies that a test can walk while further calls come in.
class RecordingIosListener : public IosPhoneListener {
 public:
  void iosDeviceAttached(const PhoneId& id, int32_t kind, uint32_t handle, bool byCable, const char* name) override {
    std::lock_guard<std::mutex> g(lock_);
    reports_.push_back({true, id, kind, handle, byCable, name});
    times_.push_back(std::chrono::steady_clock::now());
  }
  void iosDeviceDetached(uint32_t handle) override {
    std::lock_guard<std::mutex> g(lock_);
    reports_.push_back({false, {}, 0, handle, false, ""});
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<IosReport> reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }
  std::vector<IosReport> about(uint32_t handle) {
    std::vector<IosReport> r;
    // reports() takes the lock itself. Holding it here as well would deadlock, as the mutex is not
    // recursive.
    for (const IosReport& x : reports())
      if (x.handle == handle) r.push_back(x);
    return r;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> g(lock_);
    return times_;
  }

 private:
  std::mutex lock_;
  std::vector<IosReport> reports_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(IosDeviceTable, AddsEachHandleOnceAndReportsEveryRemoval) {
  IosDeviceTable table;
  table.deviceAdded(5, true);
  // The second add changes nothing: the handle is listed once and keeps its first value, so
  // attachedByUsb(5) is still true below.
  table.deviceAdded(5, false);  // the same handle again
  table.deviceAdded(6, false);
  EXPECT_EQ(table.handles(), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(table.attachedByUsb(5), true);
  table.deviceRemoved(5);
  // A removal is queued even for an unknown handle, so 42 comes out of takeRemoved() after 5.
  // Taking the queue empties it.
  table.deviceRemoved(42);  // never in the table
  EXPECT_EQ(table.handles(), std::vector<uint32_t>{6});
  EXPECT_EQ(table.takeRemoved(), (std::vector<uint32_t>{5, 42}));
  EXPECT_TRUE(table.takeRemoved().empty());
  EXPECT_FALSE(table.attachedByUsb(5).has_value());
}

TEST(IosDeviceTable, UnannouncedDevicesAreDueEveryIntervalAnnouncedOnesNever) {
  IosDeviceTable table;
  table.deviceAdded(1, true);
  table.deviceAdded(2, true);
  EXPECT_EQ(table.dueForProbe(100.0, 2.0), (std::vector<uint32_t>{1, 2}));  // new ones at once
  // Kind 0 does not count as announced, so handle 1 stays in the probing round while handle 2
  // leaves it.
  auto zeroKind = test::announcement(test::phoneIdOf(1), 0, "");
  auto kind2 = test::announcement(test::phoneIdOf(2), 2, "");
  table.noteProbe(1, zeroKind.data(), 100.0);
  table.noteProbe(2, kind2.data(), 100.0);
  // Probed at 100.0 with an interval of 2.0: at 101.9 only 1.9 have passed, and at exactly 102.0
  // the handle is due again.
  EXPECT_TRUE(table.dueForProbe(101.9, 2.0).empty());
  EXPECT_EQ(table.dueForProbe(102.0, 2.0), std::vector<uint32_t>{1});
  ASSERT_EQ(table.announced().size(), 1u);
  EXPECT_EQ(table.announced()[0].handle, 2u);
  EXPECT_FALSE(table.noteProbe(77, nullptr, 103.0).has_value());
}

// Each test gets its own server and listener. Watchers are locals of the test body, so they are
// gone before these members are destroyed. The error record lives in the settings folder shared by
// the whole run, hence the clearing before each test.
class UsbmuxTest : public ::testing::Test {
 protected:
  void SetUp() override { test::clearErrorRecord(); }
  FakeUsbmuxd fake_;
  RecordingIosListener listener_;
};

TEST_F(UsbmuxTest, DevicesAreProbedReportedAndReplayed) {
  const PhoneId usbPhone = test::phoneIdOf(10), netPhone = test::phoneIdOf(11);
  TcpPeer info(TcpPeer::answering(test::announcement(usbPhone, 2, "ignored")));
  TcpPeer stream(TcpPeer::answering(test::announcement(netPhone, 2, "")));
  // The map command takes device handle, phone port and local port. Everything is sent before the
  // watcher exists, so it must also find devices that were attached earlier.
  fake_.command("map 5 4697 " + std::to_string(info.port()));
  fake_.command("map 6 4699 " + std::to_string(stream.port()));  // no info port: the stream port serves
  fake_.command("attach 5 USB");
  fake_.command("attach 5 USB");  // announced twice
  fake_.command("attach 6 Network");
  UsbmuxWatcher watcher(&listener_);
  ASSERT_TRUE(test::waitUntil([&] { return listener_.reports().size() == 2; }, 10));
  EXPECT_EQ(watcher.deviceHandles(), (std::vector<uint32_t>{5, 6}));

  auto five = listener_.about(5), six = listener_.about(6);
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].id, usbPhone);
  EXPECT_EQ(five[0].kind, 2);
  EXPECT_TRUE(five[0].byCable);
  // The announcement carried the name "ignored", yet the listener is expected to get an empty one.
  EXPECT_EQ(five[0].name, "");
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].id, netPhone);
  EXPECT_FALSE(six[0].byCable);
  EXPECT_TRUE(watcher.attachedByUsb(5));
  EXPECT_FALSE(watcher.attachedByUsb(6));

  fake_.command("detach 5");
  ASSERT_TRUE(test::waitUntil([&] { return listener_.about(5).size() == 2; }, 5));
  EXPECT_FALSE(listener_.about(5)[1].attached);

  RecordingIosListener replay;
  watcher.attach(&replay);
  // Read without waiting, so attach() has to replay before it returns. Handle 5 is detached by now
  // and only 6 may appear.
  auto replayed = replay.reports();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].handle, 6u);
  EXPECT_EQ(replayed[0].id, netPhone);
  // One successful connection for each phone in the whole test: once a phone has announced a kind,
  // it is not probed again.
  EXPECT_EQ(fake_.count("connect 5 4697 ok") + fake_.count("connect 6 4699 ok"), 2u);  // never again
}

TEST_F(UsbmuxTest, PhoneWithoutKindIsProbedAgainEveryTwoSeconds) {
  const PhoneId id = test::phoneIdOf(12);
  TcpPeer info(TcpPeer::answering(test::announcement(id, 0, "")));
  fake_.command("map 8 4697 " + std::to_string(info.port()));
  fake_.command("attach 8 USB");
  UsbmuxWatcher watcher(&listener_);
  // Each probe of a phone without a kind gives another report, so three reports mean three probes.
  ASSERT_TRUE(test::waitUntil([&] { return listener_.about(8).size() >= 3; }, 10));
  auto times = listener_.times();
  // Measured from the second report to the third, which leaves the start of the watcher out. The
  // bounds are wide around 2 s to allow for a slow machine.
  double gap = std::chrono::duration<double>(times[2] - times[1]).count();
  EXPECT_GT(gap, 1.5);
  EXPECT_LT(gap, 4.0);
  for (const IosReport& r : listener_.about(8)) {
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.kind, 0);
  }
  RecordingIosListener replay;
  watcher.attach(&replay);
  // A phone whose kind is still 0 is reported live but left out of the replay.
  EXPECT_TRUE(replay.reports().empty());
}

TEST_F(UsbmuxTest, DestructionCancelsTheSubscription) {
  {
    UsbmuxWatcher watcher(&listener_);
    ASSERT_TRUE(fake_.waitFor("listeners 1"));
    ASSERT_TRUE(watcher.subscribed());
  }
  // The watcher was destroyed at the end of the block, and the server must see its subscription go
  // away.
  EXPECT_TRUE(fake_.waitFor("listeners 0"));
  fake_.command("attach 9 USB");  // no one may be called for it now
  fake_.command("detach 9");
  // Gives a stray callback time to arrive. listener_ outlives the watcher, so such a call would be
  // recorded and fail the check.
  test::sleepFor(0.3);
  EXPECT_TRUE(listener_.reports().empty());
}

struct LinkEvent {
  std::string what;
  std::vector<uint8_t> bytes;
};

class RecordingLinkListener : public LinkListener {
 public:
  void linkConnected(PhoneLink&) override { add({"connected", {}}); }
  void linkConnectFailed(PhoneLink&) override { add({"failed", {}}); }
  // The times are stored before the event is published under the lock, so a test that has
  // seen the event reads them safely.
  void linkClosed(PhoneLink&) override {
    closedAt_ = std::chrono::steady_clock::now();
    add({"closed", {}});
  }
  void linkMessage(PhoneLink&, const uint8_t* m, size_t length) override {
    lastMessageAt_ = std::chrono::steady_clock::now();
    // The bytes are copied, so the record does not depend on the link's buffer after the call.
    add({"message", std::vector<uint8_t>(m, m + length)});
  }
  std::vector<LinkEvent> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  bool closed() {
    auto e = events();
    // Looks at the last event only, so this also requires that nothing is reported after the
    // close.
    return !e.empty() && e.back().what == "closed";
  }
  // Both taken on the link's thread, so a slow test thread cannot shift them.
  std::chrono::steady_clock::time_point closedAt_, lastMessageAt_;

 private:
  void add(LinkEvent e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(std::move(e));
  }
  std::mutex lock_;
  std::vector<LinkEvent> events_;
};

// Tests keep the returned link in a local, so it ends before links_ and peer_ do. A script that
// refers to locals of the test needs peer_ reset inside the test, since the member would otherwise
// outlive them.
class IosLinkTest : public UsbmuxTest {
 protected:
  // A phone on device 3's stream port that runs script on the connection.
  std::unique_ptr<IosLink> connectTo(TcpPeer::Handler script) {
    // The peer comes first because the map command needs its port, and the mapping has to stand
    // before connect() asks for the stream port.
    peer_ = std::make_unique<TcpPeer>(std::move(script));
    fake_.command("map 3 4699 " + std::to_string(peer_->port()));
    fake_.command("attach 3 USB");
    auto link = std::make_unique<IosLink>(&links_);
    started_ = link->connect(test::phoneIdOf(3), 3, true);
    return link;
  }
  std::unique_ptr<TcpPeer> peer_;
  RecordingLinkListener links_;
  bool started_ = false;
};

TEST_F(IosLinkTest, WholeMessagesArriveWhateverTheirPieces) {
  auto small = test::message(3, 4);
  auto big = test::message(8, 100000);
  auto shortHeader = test::message(5, 2);  // a length below 4 gives the header alone
  std::vector<uint8_t> received;
  std::mutex receivedLock;
  auto link = connectTo([&](int fd, const std::atomic<bool>& stopping) {
    test::sendAll(fd, small.data(), small.size());
    // 100000 bytes in steps of 7001 make 14 full pieces and a last one of 1986, so the link has to
    // put the message together from many reads.
    for (size_t at = 0; at < big.size(); at += 7001) {  // in many pieces
      test::sendAll(fd, big.data() + at, std::min<size_t>(7001, big.size() - at));
      test::sleepFor(0.002);
    }
    std::vector<uint8_t> two(small);  // two messages in one write
    two.insert(two.end(), shortHeader.begin(), shortHeader.end());
    test::sendAll(fd, two.data(), two.size());
    uint8_t buffer[64];
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(receivedLock);
      received.insert(received.end(), buffer, buffer + n);
    }
  });
  ASSERT_TRUE(started_);
  EXPECT_TRUE(link->viaUsb);
  EXPECT_EQ(link->phoneId, test::phoneIdOf(3));
  // The connected event and four messages: small, big, small again and the bare header.
  ASSERT_TRUE(test::waitUntil([&] { return links_.events().size() == 5; }, 10));
  auto events = links_.events();
  EXPECT_EQ(events[0].what, "connected");
  EXPECT_EQ(events[1].bytes, small);
  EXPECT_EQ(events[2].bytes, big);
  EXPECT_EQ(events[3].bytes, small);
  EXPECT_EQ(events[4].bytes, shortHeader);

  auto ping = test::message(4, 4);
  auto focus = test::message(18, 16);
  EXPECT_TRUE(link->send(ping.data(), ping.size()));
  EXPECT_TRUE(link->send(focus.data(), focus.size()));
  // The peer must get exactly these 20 bytes, 4 and then 16, in the order of the two send calls.
  std::vector<uint8_t> expected(ping);
  expected.insert(expected.end(), focus.begin(), focus.end());
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard<std::mutex> g(receivedLock);
    return received == expected;
  }, 5));
  link.reset();  // ends quietly
  // Still five: destroying the link reports no "closed" event.
  EXPECT_EQ(links_.events().size(), 5u);
  peer_.reset();  // its script uses this test's locals
}

TEST_F(IosLinkTest, FiveSecondsOfSilenceClose) {
  auto one = test::message(3, 4);
  // The peer sends one message and then keeps the connection open without a word, so only the
  // silence can end the link.
  auto link = connectTo(TcpPeer::answering(one));
  ASSERT_TRUE(started_);
  ASSERT_TRUE(test::waitUntil([&] { return links_.closed(); }, 60));
  // Never before the 5 s of silence: a slow machine can only close it later.
  double silence = std::chrono::duration<double>(links_.closedAt_ - links_.lastMessageAt_).count();
  // Both times are taken inside the listener's calls, a little after the link's own moments, so
  // slightly less than 5 s is accepted.
  EXPECT_GE(silence, 4.9);
  EXPECT_FALSE(link->active());
  EXPECT_FALSE(link->send(one.data(), one.size()));
}

TEST_F(IosLinkTest, OversizeHeaderIsRecordedAndCloses) {
  uint8_t header[4];
  // Only the header is sent, claiming 4,000,001 bytes. The link must refuse it on the length
  // alone, without waiting for a body.
  storeU32(header, MessageHeader::make(8, 4'000'001).word);
  auto link = connectTo(TcpPeer::answering(std::vector<uint8_t>(header, header + 4)));
  ASSERT_TRUE(started_);
  ASSERT_TRUE(test::waitUntil([&] { return links_.closed(); }, 5));
  // The one event is the close itself, so "connected" must not be reported for a connection whose
  // first header is refused.
  EXPECT_EQ(links_.events().size(), 1u);
  // The refused length and type, 4000001 and 8, appear in the record.
  EXPECT_EQ(test::storedErrorRecord(), "we:ub.4000001.8:298");
}

TEST_F(IosLinkTest, PhoneHangingUpCloses) {
  auto one = test::message(3, 4);
  // The script returns right after sending, and the peer then closes the connection: that is the
  // hang-up.
  auto link = connectTo([one](int fd, const std::atomic<bool>&) { test::sendAll(fd, one.data(), one.size()); });
  ASSERT_TRUE(started_);
  ASSERT_TRUE(test::waitUntil([&] { return links_.closed(); }, 60));
  EXPECT_EQ(links_.events().size(), 3u);  // connected, message, closed
  // The hang-up, not the 5 s of silence, closed it: well before the silence would have.
  EXPECT_LT(links_.closedAt_ - links_.lastMessageAt_, std::chrono::milliseconds(4500));
}

TEST_F(IosLinkTest, NoConnectionNoLink) {
  // No map command is given for device 4, so the server refuses its ports.
  fake_.command("attach 4 USB");  // nothing listens behind its stream port
  UsbmuxWatcher watcher(nullptr);
  // By the time of this probe the watcher knows device 4, so the first null below comes from the
  // refused connection and the second from a handle that was never attached.
  ASSERT_TRUE(fake_.waitFor("connect 4 4697 refused"));
  EXPECT_EQ(watcher.connectLink(test::phoneIdOf(4), 4, &links_), nullptr);
  EXPECT_EQ(watcher.connectLink(test::phoneIdOf(4), 999, &links_), nullptr);
  // A failed connectLink() shows only in its null result; linkConnectFailed is not called either.
  EXPECT_TRUE(links_.events().empty());
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST_F(IosLinkTest, SimulatedPhoneIsFoundAndStreams) {
#ifndef PHONE_SIM
  SKIP_OUTSIDE_CI("the phone simulator is not part of this build");
#else
  const std::string idHex = "0b0000000000000000000000000000a1";
  test::SimulatedPhone phone(PHONE_SIM, idHex, "Sim");
  ASSERT_TRUE(phone.up());
  fake_.command("map 21 4697 " + std::to_string(phone.infoPort));
  fake_.command("map 21 4699 " + std::to_string(phone.streamPort));
  fake_.command("attach 21 USB");
  // Declared before the watcher and so destroyed after it, which keeps the listener valid for as
  // long as the watcher may call it.
  RecordingIosListener found;
  UsbmuxWatcher watcher(&found);
  ASSERT_TRUE(test::waitUntil([&] { return !found.reports().empty(); }, 10));
  IosReport r = found.reports()[0];
  EXPECT_EQ(r.id.bytes[0], 0x0b);
  EXPECT_EQ(r.id.bytes[15], 0xa1);
  EXPECT_EQ(r.kind, 2);
  EXPECT_TRUE(r.byCable);

  auto link = watcher.connectLink(r.id, 21, &links_);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->viaUsb);
  // The stream opens with the phone's announcement and its format offer.
  ASSERT_TRUE(test::waitUntil([&] {
    // Byte 3 of a message holds its type, so the size is checked before it is read.
    for (const LinkEvent& e : links_.events())
      if (e.what == "message" && e.bytes.size() >= 4 && e.bytes[3] == 10) return true;
    return false;
  }, 10));
  auto events = links_.events();
  EXPECT_EQ(events[0].what, "connected");
  // The first message must be the announcement: type 1 and at least 280 bytes, the size
  // test::announcement() builds.
  ASSERT_GE(events[1].bytes.size(), 280u);
  EXPECT_EQ(events[1].bytes[3], 1);
  link.reset();
#endif
}

}  // namespace
}  // namespace engine
