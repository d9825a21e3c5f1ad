// Connect by address: the text, the probe of the phone's info port, and what the host hears.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/log_capture.h"
#include "engine/address_probe.h"
#include "engine/engine_fixture.h"
#include "engine/engine_registry.h"
#include "support/own_network_namespace.h"
#include "support/skip_outside_ci.h"

namespace engine::testing {
namespace {

TEST(PhoneAddressText, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    bool literal;
    uint16_t stream;
    uint16_t info;
  } cases[] = {
      {"192.0.2.5", true, "192.0.2.5", true, 4699, 4697},
      {"192.0.2.5:5000", true, "192.0.2.5", true, 5000, 4697},
      {"192.0.2.5:5000/6000", true, "192.0.2.5", true, 5000, 6000},
      {"::1", true, "::1", true, 4699, 4697},
      {"[fe80::1]:4700", true, "fe80::1", true, 4700, 4697},
      {"[fe80::1]:4700/4701", true, "fe80::1", true, 4700, 4701},
      {"[::1]", true, "::1", true, 4699, 4697},
      {"localhost", true, "localhost", false, 4699, 4697},
      {"phone.local:4800/4801", true, "phone.local", false, 4800, 4801},
      {"my-phone.example.", true, "my-phone.example.", false, 4699, 4697},
      {"", false, "", false, 0, 0},
      {"192.0.2.5:", false, "", false, 0, 0},
      {"192.0.2.5:0", false, "", false, 0, 0},
      {"192.0.2.5:65536", false, "", false, 0, 0},
      {"192.0.2.5:12a", false, "", false, 0, 0},
      {"192.0.2.5:5000/", false, "", false, 0, 0},
      {"192.0.2.5:5000/0", false, "", false, 0, 0},
      {"192.0.2.5/6000", false, "", false, 0, 0},
      {"[::1", false, "", false, 0, 0},
      {"[::1]x", false, "", false, 0, 0},
      {"[localhost]:4699", false, "", false, 0, 0},
      {"[192.0.2.5]", false, "", false, 0, 0},
      {"1.2.3.4; rm -rf /", false, "", false, 0, 0},
      {"not an address", false, "", false, 0, 0},
      {"-phone.local", false, "", false, 0, 0},
      {"phone..local", false, "", false, 0, 0},
      {"12345", false, "", false, 0, 0},
      {"999.1.1.1", false, "", false, 0, 0},
      // Digits, dots and hex that are no dotted quad: the resolver's old numeric forms.
      {"127.1", false, "", false, 0, 0},
      {"1.2.3", false, "", false, 0, 0},
      {"1.2.3.4.5", false, "", false, 0, 0},
      {"01.02.03.04", false, "", false, 0, 0},
      {"0x7f.1", false, "", false, 0, 0},
      {"1.0x7f", false, "", false, 0, 0},
      {"0x7f.0x1:4699", false, "", false, 0, 0},
      {"0x7f000001", false, "", false, 0, 0},
      {"0X7F000001", false, "", false, 0, 0},
      {"2130706433", false, "", false, 0, 0},
      {"1.2.3.0x", false, "", false, 0, 0},
      {"127.0.0.1.", false, "", false, 0, 0},
      {"my_phone.local", false, "", false, 0, 0},
      // Names that only look numeric in part stay names.
      {"0x7g", true, "0x7g", false, 4699, 4697},
      {"1.0x7f.example", true, "1.0x7f.example", false, 4699, 4697},
      {"4phone", true, "4phone", false, 4699, 4697},
      {"10.phone-lan", true, "10.phone-lan", false, 4699, 4697},
  };
  for (const Case& c : cases) {
    auto a = parsePhoneAddress(c.text);
    // A wrong verdict ends the test here, so the value is read below only where both the table and
    // the parser accept the text.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->literal, c.literal) << c.text;
    EXPECT_EQ(a->streamPort, c.stream) << c.text;
    EXPECT_EQ(a->infoPort, c.info) << c.text;
  }
  EXPECT_FALSE(parsePhoneAddress(nullptr));
  EXPECT_FALSE(parsePhoneAddress(std::string(254, 'a').c_str()));
  // A DNS label holds at most 63 characters, so 64 is the first length that must be refused. The
  // 254 above is likewise one past the 253 a whole name may have.
  std::string longLabel(64, 'a');
  EXPECT_FALSE(parsePhoneAddress(longLabel.c_str()));
}

// A phone's port on a loopback address of its own, answering with one message. Made inside the
// test's own network namespace, so no one else holds the port.
class InfoPort {
 public:
  // A failed bind or listen is only recorded in bound_, so callers check bound() before relying on
  // the port. The thread accepts a single connection, which is why each probe in these tests gets
  // a port of its own.
  InfoPort(const char* ip, std::vector<uint8_t> answer, uint16_t port = kInfoPort)
      : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the address be bound again while an earlier connection on it still lingers in
    // TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    if (bound_) thread_ = std::thread([this] {
      // Blocks until a client connects or the destructor shuts the listener down, which makes
      // accept fail and ends the thread.
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Published before hangUp_ is read, while hangUp() sets the flag before it reads
      // connection_. Whichever thread comes first, at least one sees the other's write: a hang-up
      // before the accept finds -1 but leaves the flag for this thread, a later one shuts the
      // socket down itself.
      connection_ = c;
      // An empty answer makes a phone that accepts and says nothing. MSG_NOSIGNAL turns a peer
      // that has already gone into an error instead of a SIGPIPE that would end the test process.
      if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (hangUp_.load()) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
      char b[16];
      // Holds the connection open and discards what arrives until the peer closes or a shutdown
      // ends the recv. The descriptor is left for the destructor to close.
      while (recv(c, b, sizeof b, 0) > 0) {
      }
    });
  }
  // A phone that has answered (or stayed silent) hangs up.
  void hangUp() {
    hangUp_ = true;
    if (int c = connection_.load(); c >= 0) shutdown(c, SHUT_RDWR);
  }
  // Shutting down the listener wakes a waiting accept, and shutting down the connection wakes a
  // waiting recv, so the join can finish. Both descriptors are closed only after it; closed
  // earlier, their numbers could be reused while the thread still works with them.
  ~InfoPort() {
    shutdown(fd_, SHUT_RDWR);
    if (int c = connection_.load(); c >= 0) shutdown(c, SHUT_RDWR);  // the peer may keep it open
    if (thread_.joinable()) thread_.join();
    if (int c = connection_.load(); c >= 0) ::close(c);
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  std::atomic<int> connection_{-1};
  std::atomic<bool> hangUp_{false};
  bool bound_ = false;
  std::vector<uint8_t> answer_;
  std::thread thread_;
};

std::mutex statusMutex;
// Keeps every value reported, not just the last, so a short-lived status is still found after
// another has followed it. The slot number is dropped.
std::vector<int32_t> statuses;
void onStatus(int32_t, int32_t v) {
  std::lock_guard lock(statusMutex);
  statuses.push_back(v);
}
// Looks through the whole history every 10 ms, so a value reported before the call counts too.
// Callers that want a fresh report must clear statuses first.
bool sawStatus(int32_t v, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(statusMutex);
      if (std::find(statuses.begin(), statuses.end(), v) != statuses.end()) return true;
    }
    // Sleeps with the mutex released, otherwise onStatus could not add the value being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ConnectAddressTest : public EngineFixture {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!test::enterOwnNetworkNamespace(whyNot)) SKIP_OUTSIDE_CI(whyNot);
    EngineFixture::SetUp();
    env.realLinks = true;
    // The list is global and outlives each test; a status left from the previous one would satisfy
    // sawStatus at once.
    statuses.clear();
    status = onStatus;
  }
};

TEST_F(ConnectAddressTest, AnnouncedPhoneIsListedAndConnected) {
  PhoneId id = makeId(0x31);
  InfoPort port("127.0.0.61", announcement(id, 2, "Desk phone"));
  // The text names port 4800 for the stream, so something must listen there as well; it accepts
  // and stays silent. The info port is not in the text and keeps its default.
  InfoPort stream("127.0.0.61", {}, 4800);
  ASSERT_TRUE(port.bound() && stream.bound());
  Engine& e = makeEngines(1);
  ASSERT_EQ(e.open(), 0);
  e.connectAddress("127.0.0.61:4800");
  ASSERT_TRUE(sawStatus(int32_t(LinkState::Connecting), 30));
  auto phones = phoneDirectory().snapshot();
  // Must hold before phones[0] is read.
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].id, id);
  EXPECT_STREQ(phones[0].name, "Desk phone");
  // The port comes from the text and is stored in network byte order.
  EXPECT_EQ(ntohs(phones[0].address4.sin_port), 4800);
  // The slot takes the phone once its connection has started.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (e.currentPhone() != id && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(e.currentPhone(), id);
}

// A host name is resolved off the caller's thread and its addresses are tried in order; the
// info port of the text is the one asked.
TEST_F(ConnectAddressTest, HostNameWithItsOwnInfoPort) {
  PhoneId id = makeId(0x32);
  // Neither 4812 nor 4811 is a default, so falling back to 4697 or 4699 would find no listener.
  InfoPort port("127.0.0.1", announcement(id, 2, "Lab phone"), 4812);
  InfoPort stream("127.0.0.1", {}, 4811);
  ASSERT_TRUE(port.bound() && stream.bound());
  test::LogCapture log;
  Engine& e = makeEngines(1);
  ASSERT_EQ(e.open(), 0);
  e.connectAddress("localhost:4811/4812");
  ASSERT_TRUE(sawStatus(int32_t(LinkState::Connecting), 10)) << log.all();
  auto phones = phoneDirectory().snapshot();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].id, id);
  // Where localhost also resolves to ::1, nothing listens there, so the IPv4 loopback address has
  // to be the one recorded.
  EXPECT_EQ(phones[0].address4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(phones[0].address4.sin_port), 4811);
  EXPECT_TRUE(log.waitFor(LogLevel::Info, {"\"localhost:4811/4812\"", "answered at 127.0.0.1, info port 4812"}))
      << log.all();
}

// The four rows fail at different stages: the text is refused, the connection stays silent, the
// answer is of another kind, and nothing listens on 127.0.0.64. The engine is never opened, yet
// each failure must still be reported.
TEST_F(ConnectAddressTest, EachFailureIsReportedAndLoggedWithItsReason) {
  Engine& e = makeEngines(1);
  InfoPort silent("127.0.0.62", {});
  InfoPort wrongType("127.0.0.63", phoneMessage(3, 280));
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"not an address", "not an address"},
      {"127.0.0.62", "no announcement in time"},
      {"127.0.0.63", "the answer was not an announcement"},
      {"127.0.0.64", "connection refused or unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::LogCapture log;
    // Without this the Failed of the previous row would pass for this one.
    statuses.clear();
    e.connectAddress(c.text);
    EXPECT_TRUE(sawStatus(int32_t(LinkState::Failed), 30));
    EXPECT_TRUE(log.waitFor(LogLevel::Warning, {"slot 0", std::string("\"") + c.text + "\"", c.reason}))
        << log.all();
  }
  // The call returns while the probe still waits: the silent phone has not hung up yet, so
  // its failure cannot have been reported.
  InfoPort held("127.0.0.65", {});
  statuses.clear();
  e.connectAddress("127.0.0.65");
  {
    std::lock_guard lock(statusMutex);
    EXPECT_TRUE(statuses.empty());
  }
  // Ends the wait without an announcement, so the probe now fails. It works even if the connection
  // has not been accepted yet, because the flag is kept for the accepting thread.
  held.hangUp();
  EXPECT_TRUE(sawStatus(int32_t(LinkState::Failed), 30));
  // Covers all five attempts: a failed probe must not list a phone.
  EXPECT_TRUE(phoneDirectory().snapshot().empty());
}

}  // namespace
}  // namespace engine::testing
