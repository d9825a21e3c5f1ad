/*
 * Runs a TcpPhoneLink against a real loopback socket and checks which listener calls it makes and
 * in what order. Peer plays the phone and writes raw bytes, RecordingListener stores the calls,
 * and the tests wait for a number of events before they look at them. A link reports linkConnected
 * just ahead of its first message, not when the socket connects, so several tests send a short
 * message and wait for two events before their real work. linkClosed stands for an orderly end or
 * an idle time-out, linkConnectFailed for a refused connection, a broken stream or a blocked send.
 */
#include "link/tcp_phone_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/message_header.h"
#include "common/platform/net/sockets.h"
#include "common/platform/settings_key.h"
#include "link/messages.h"
#include "support/settings_sandbox.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The fill goes over the whole block and the header then replaces the first 4 bytes, so length
// must be at least 4.
Bytes message(uint8_t type, size_t length, uint8_t fill = 0) {
  Bytes m(length, fill);
  storeU32(m.data(), MessageHeader::make(type, uint32_t(length)).word);
  return m;
}

// Records every listener call; waits are bounded so a broken link fails the test, not hangs it.
class RecordingListener : public LinkListener {
 public:
  enum Kind { Connected, ConnectFailed, Closed, Message };
  struct Event {
    Kind kind;
    Bytes bytes;
  };

  void linkConnected(PhoneLink&) override { add({Connected, {}}); }
  void linkConnectFailed(PhoneLink&) override { add({ConnectFailed, {}}); }
  void linkClosed(PhoneLink&) override { add({Closed, {}}); }
  void linkMessage(PhoneLink&, const uint8_t* m, size_t n) override {
    // Copies the bytes and records them before the sleep, so a test can see the event while this
    // call is still running.
    add({Message, Bytes(m, m + n)});
    if (messageDelay.count() > 0) std::this_thread::sleep_for(messageDelay);
  }

  bool waitFor(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Events are never removed, so the wait asks for at least count: further ones may arrive
    // before the waiter wakes.
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  // Returns a copy, since the link's thread may append while a test looks at the events.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

  // Read on the link's thread without the lock, so set it before the link starts.
  std::chrono::milliseconds messageDelay{0};

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The phone's end: a listening socket on 127.0.0.1 and the one connection it accepts.
class Peer {
 public:
  Peer() {
    listener_ = net::openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    // The port was left at 0, so the system picked a free one. getsockname finds out which, and
    // address() hands it to the link.
    socklen_t len = sizeof address_;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &len);
  }
  ~Peer() {
    closeConnection();
    net::closeSocket(listener_);
  }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

  bool accept() {
    // accept alone would block for good if the link never connected; the wait limits that to 5 s.
    if (net::waitSocket(listener_, POLLIN, 5000, nullptr) != 1) return false;
    connection_ = int(::accept(listener_, nullptr, nullptr));
    return connection_ >= 0;
  }
  void write(const Bytes& b) { write(b.data(), b.size()); }
  void write(const uint8_t* p, size_t n) {
    // A socket may take only part of the data, hence the loop. An error ends it silently, so a
    // test can also write to a link that has already gone.
    while (n > 0) {
      long w = net::sendSome(connection_, p, n);
      if (w <= 0) return;
      p += w;
      n -= size_t(w);
    }
  }
  // Sends b in pieces of `piece` bytes, each its own segment.
  void writeSplit(const Bytes& b, size_t piece) {
    for (size_t at = 0; at < b.size(); at += piece) {
      write(b.data() + at, std::min(piece, b.size() - at));
      // The pause gives the link time to read a piece by itself instead of finding several joined.
      std::this_thread::sleep_for(1ms);
    }
  }
  // Returns fewer than n bytes when the connection ends or nothing comes for 5 s, so callers check
  // the size or compare the whole result.
  Bytes read(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      if (net::waitSocket(connection_, POLLIN, 5000, nullptr) != 1) break;
      long r = net::receiveSome(connection_, b.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    b.resize(got);
    return b;
  }
  // Reads everything until the other end closes.
  void readUntilClosed() {
    uint8_t b[1 << 16];
    while (::recv(connection_, b, sizeof b, 0) > 0) {
    }
  }
  // A small receive buffer makes the link's sends block sooner when this end does not read.
  void shrinkReceiveBuffer() {
    int size = 4096;
    net::setOption(connection_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  void closeConnection() {
    net::closeSocket(connection_);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another socket.
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  sockaddr_storage address_{};
};

class TcpPhoneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(settings_.ready()); }
  // Gives the error text the link left in the settings, or nothing when the key cannot be opened
  // or the value cannot be read.
  std::optional<std::string> record() {
    auto key = SettingsKey::open(false);
    char text[256];
    if (!key || key->readString("erd", text, sizeof text) != SettingsKey::ReadResult::Ok)
      return std::nullopt;
    return std::string(text);
  }
  // Starts a link and completes its connection. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value. On return the socket is connected, but linkConnected
  // has not come yet: that takes a first message from the peer.
  std::unique_ptr<TcpPhoneLink> connect(Peer& peer, double idleTimeout = 10.0) {
    auto link = std::make_unique<TcpPhoneLink>(idleTimeout, &listener_);
    PhoneId id;
    id.bytes[0] = 7;
    EXPECT_TRUE(link->start(peer.address(), &id));
    EXPECT_EQ(link->phoneId, id);
    EXPECT_TRUE(peer.accept());
    return link;
  }

  // Outlives the links, which the tests hold in local variables; a link may call it from its own
  // thread until it is destroyed.
  RecordingListener listener_;
  testing_support::SettingsSandbox settings_;
};

TEST_F(TcpPhoneLinkTest, CutsTheStreamIntoWholeMessages) {
  Peer peer;
  auto link = connect(peer);
  Bytes split = message(8, 5000, 0xab);
  // A different last byte shows that the end of the message arrives in its place and is not just
  // more fill.
  split[4999] = 0xcd;
  // 5000 bytes in pieces of 97 make 52 writes, so the link has to collect one message over many
  // reads.
  peer.writeSplit(split, 97);
  Bytes both = message(3, 4);
  Bytes second = message(15, 3000, 0x5a);  // a type the engine ignores still frames normally
  Bytes third = message(16, 12, 0x01);
  // The opposite case: 4 + 3000 + 12 bytes go out in one write, so a single read can hold several
  // messages.
  both.insert(both.end(), second.begin(), second.end());
  both.insert(both.end(), third.begin(), third.end());
  peer.write(both);
  // Closing on a message boundary counts as an orderly end: linkClosed and no error text.
  peer.closeConnection();

  ASSERT_TRUE(listener_.waitFor(6));
  auto e = listener_.events();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].kind, RecordingListener::Connected);
  EXPECT_EQ(e[1].kind, RecordingListener::Message);
  EXPECT_EQ(e[1].bytes, split);
  EXPECT_EQ(e[2].bytes, message(3, 4));
  EXPECT_EQ(e[3].bytes, second);
  EXPECT_EQ(e[4].bytes, third);
  EXPECT_EQ(e[5].kind, RecordingListener::Closed);
  EXPECT_EQ(record(), std::nullopt);
}

TEST_F(TcpPhoneLinkTest, LargestMessageIsAcceptedAndOneByteMoreEndsTheLink) {
  Peer peer;
  auto link = connect(peer);
  Bytes largest = message(8, kMaxMessageLength, 0x11);
  largest.back() = 0x22;
  // A write this large can block until the link reads, so it gets its own thread while the test
  // stays on the bounded wait.
  std::thread writer([&] { peer.write(largest); });
  ASSERT_TRUE(listener_.waitFor(2));
  writer.join();
  EXPECT_EQ(listener_.events()[1].bytes, largest);

  auto ping = buildPingReply();
  ASSERT_TRUE(link->send(ping.data(), ping.size()));
  EXPECT_EQ(peer.read(4), Bytes(ping.begin(), ping.end()));
  EXPECT_EQ(TcpPhoneLink::lastSentType(), 4);

  // Only the header is sent: the link has to give up on the declared length alone, without waiting
  // for a body.
  Bytes oversize(4);
  storeU32(oversize.data(), MessageHeader::make(8, kMaxMessageLength + 1).word);
  peer.write(oversize);
  ASSERT_TRUE(listener_.waitFor(3));
  // linkConnectFailed also reports a broken stream on a link that was already connected.
  EXPECT_EQ(listener_.events()[2].kind, RecordingListener::ConnectFailed);
  // The text holds the length and type of the refused header, 4000001.8, and those of the message
  // before it, 4000000.8.
  EXPECT_EQ(record(), "we:so.4000001.8-L4-i4.4000000.8:211");
  EXPECT_FALSE(link->send(ping.data(), ping.size()));
}

TEST_F(TcpPhoneLinkTest, LengthBelowTheHeaderIsABrokenStream) {
  Peer peer;
  auto link = connect(peer);
  Bytes bad(8, 0);
  // A length counts the 4 header bytes, so 2 is impossible and leaves no way to find the next
  // message.
  storeU32(bad.data(), MessageHeader::make(9, 2).word);
  peer.write(bad);
  ASSERT_TRUE(listener_.waitFor(1));
  link.reset();  // its thread is joined: every call it could make has been made
  auto e = listener_.events();
  // No linkConnected comes first, because no valid message arrived on this connection.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, RecordingListener::ConnectFailed);
  EXPECT_EQ(record(), "we:so.2.9:239");
}

TEST_F(TcpPhoneLinkTest, RefusedConnectionFailsWithoutRecord) {
  sockaddr_storage closed{};
  {
    Peer gone;  // takes a free port, then closes it
    std::memcpy(&closed, gone.address(), sizeof(sockaddr_in));
  }
  TcpPhoneLink link(10.0, &listener_);
  // start succeeds although nobody listens, since the failure to connect is reported through the
  // listener. A second start on the same link is turned down.
  ASSERT_TRUE(link.start(reinterpret_cast<sockaddr*>(&closed), nullptr));
  EXPECT_FALSE(link.start(reinterpret_cast<sockaddr*>(&closed), nullptr));
  ASSERT_TRUE(listener_.waitFor(1));
  auto e = listener_.events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, RecordingListener::ConnectFailed);
  EXPECT_TRUE(link.phoneId.isZero());
  EXPECT_EQ(record(), std::nullopt);
  auto ping = buildPingReply();
  EXPECT_FALSE(link.send(ping.data(), ping.size()));
}

TEST_F(TcpPhoneLinkTest, IdleTimeoutRestartsWithEveryMessage) {
  Peer peer;
  // The link has no clock of its own to replace: the gaps stay far below the time-out, so only
  // a test thread stalled for seconds could make them reach it.
  auto link = connect(peer, 3.0);
  // Longer in total than the 3 s time-out: if messages did not restart it, the link would close
  // after about 15 of them.
  constexpr int kMessages = 20;  // 4 s of traffic, 0.2 s apart
  for (int i = 0; i < kMessages; ++i) {
    peer.write(message(3, 4));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(listener_.waitFor(kMessages + 1, 30s));
  // The peer is now silent but keeps its socket open, so this last event comes from the time-out.
  ASSERT_TRUE(listener_.waitFor(kMessages + 2, 30s));
  auto e = listener_.events();
  ASSERT_EQ(e.size(), size_t(kMessages + 2));
  for (int i = 1; i <= kMessages; ++i) EXPECT_EQ(e[i].kind, RecordingListener::Message);
  EXPECT_EQ(e[kMessages + 1].kind, RecordingListener::Closed);
}

TEST_F(TcpPhoneLinkTest, AfterABlockedSendEverySendFails) {
  Peer peer;
  auto link = connect(peer);
  peer.shrinkReceiveBuffer();
  peer.write(message(3, 4));
  ASSERT_TRUE(listener_.waitFor(2));
  // The peer never reads: the stream fills up and the send gives up after its wait.
  Bytes big = message(8, 1 << 20);
  bool failed = false;
  // The limit of 64 sends, 64 MiB in total, ends the loop even if a send never fails.
  for (int i = 0; i < 64 && !failed; ++i) failed = !link->send(big.data(), big.size());
  ASSERT_TRUE(failed);
  // The peer now reads everything, so the stream has room again: the send still fails.
  std::thread drain([&] { peer.readUntilClosed(); });
  auto ping = buildPingReply();
  // The send that gave up may have left part of its message in the stream, and the peer would take
  // anything sent after it for the rest of that message.
  EXPECT_FALSE(link->send(ping.data(), ping.size()));
  ASSERT_TRUE(listener_.waitFor(3));
  link.reset();  // closes the stream, which ends the drain
  drain.join();
  EXPECT_EQ(listener_.events()[2].kind, RecordingListener::ConnectFailed);
}

TEST_F(TcpPhoneLinkTest, ConcurrentSendsNeverInterleave) {
  Peer peer;
  auto link = connect(peer);
  peer.write(message(3, 4));
  ASSERT_TRUE(listener_.waitFor(2));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      // Type, length and fill follow from t: thread 2 sends type 22, 2400 bytes, filled with 3. A
      // message mixed with another then shows in its header or its body.
      Bytes m = message(uint8_t(20 + t), 1000 + 700 * t, uint8_t(t + 1));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(link->send(m.data(), m.size()));
    });
  int seen = 0;
  while (seen < kThreads * kEach) {
    // Reading while the senders run keeps the stream from filling up, which would make their sends
    // fail.
    Bytes head = peer.read(4);
    ASSERT_EQ(head.size(), 4u);
    auto h = MessageHeader::read(head.data());
    int t = h.type() - 20;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(h.length(), 1000u + 700u * t);
    Bytes body = peer.read(h.length() - 4);
    ASSERT_EQ(body, Bytes(h.length() - 4, uint8_t(t + 1)));
    ++seen;
  }
  for (auto& s : senders) s.join();
}

TEST_F(TcpPhoneLinkTest, DestructionDuringReceiveIsQuickAndSilent) {
  struct Case {
    const char* name;
    std::chrono::milliseconds messageDelay;  // a listener call in progress at destruction
  };
  for (Case c : {Case{"waiting for bytes", 0ms}, Case{"inside linkMessage", 300ms}}) {
    RecordingListener listener;
    listener.messageDelay = c.messageDelay;
    Peer peer;
    // No idle time-out: a destruction that waited for the receive to time out would hang.
    auto link = std::make_unique<TcpPhoneLink>(0.0, &listener);
    ASSERT_TRUE(link->start(peer.address(), nullptr));
    ASSERT_TRUE(peer.accept());
    peer.write(message(3, 4));
    peer.write(Bytes{0x10, 0x00});  // half a header: the loop waits for the rest
    ASSERT_TRUE(listener.waitFor(2)) << c.name;
    // In the second case linkMessage is still sleeping here, so the destructor has to wait for
    // that call to return before the link goes away.
    link.reset();
    // Goes to a connection whose other end is gone, and must not reach the listener.
    peer.write(message(3, 4));
    EXPECT_EQ(listener.size(), 2u) << c.name;  // no linkClosed, no further message
  }
}

TEST_F(TcpPhoneLinkTest, CloseEndsTheLinkAsClosed) {
  Peer peer;
  auto link = connect(peer);
  peer.write(message(3, 4));
  ASSERT_TRUE(listener_.waitFor(2));
  link->close();
  ASSERT_TRUE(listener_.waitFor(3));
  // Unlike destruction, which is silent, close still reports the end to the listener.
  EXPECT_EQ(listener_.events()[2].kind, RecordingListener::Closed);
  auto ping = buildPingReply();
  EXPECT_FALSE(link->send(ping.data(), ping.size()));
  EXPECT_EQ(peer.read(1).size(), 0u);  // the peer sees the connection end
}

}  // namespace
}  // namespace engine
