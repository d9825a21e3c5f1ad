// Discovery between two network namespaces made by the test: "pc" runs the engine's side,
// "phone" plays the phone. Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/skip_outside_ci.h"
#include "common/platform/net/adapter_list.h"
#include "common/platform/net/address_change_source.h"
#include "discovery/datagram_builder.h"
#include "discovery/netns_pair.h"
#include "discovery/recording_listener.h"
#include "discovery/wifi_discovery.h"
#include "api/engine_api.h"
#include "engine/engine_services.h"
#include "engine/fake_environment.h"
#include "link/link_state.h"

namespace engine {
namespace {

using test::build;
using test::Datagram;
using test::RecordingListener;

// libdbus reads the system bus address once per process, so every test of this process uses
// the same one: the private bus of the DNS-SD tests, absent (no daemon) in the others. The
// host's own system bus, and so its avahi-daemon, is never reached.
std::string busFolder() { return "/tmp/disc-bus-" + std::to_string(getpid()); }

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busFolder() + "/socket").c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    std::string whyNot;
    pair = test::NetnsPair::create(whyNot);
    if (!pair) SKIP_OUTSIDE_CI("no network namespace: " + whyNot);
  }

  WifiDiscoveryOptions options(DnsSdBackend backend, bool multicast) {
    WifiDiscoveryOptions o;
    o.backend = backend;
    o.receiveAnnouncements = multicast;
    o.recordError = listener.recorder();
    return o;
  }
  // Starts d from inside "pc", so that its threads and sockets live there.
  void startInPc(WifiDiscovery& d) {
    pair->runIn(pair->pc(), [&] { d.start(&listener); });
  }

  // Sends from "phone" to the announcement group of the family (or another group), on vph
  // (or another of its adapters). A datagram sent again until it is seen may fail to go out
  // while a new adapter's addresses come up.
  void sendFromPhone(int family, const std::vector<std::vector<uint8_t>>& datagrams,
                     const char* device = "vph", const char* group = nullptr, bool retried = false) {
    pair->runIn(pair->phone(), [&] {
      int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_storage to{};
      socklen_t toLength;
      if (family == AF_INET) {
        ip_mreqn source{};
        source.imr_ifindex = int(if_nametoindex(device));
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source), 0);
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(4698);
        inet_pton(AF_INET, group ? group : "239.255.188.58", &a->sin_addr);
        toLength = sizeof *a;
      } else {
        unsigned index = if_nametoindex(device);
        ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index), 0);
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(4698);
        inet_pton(AF_INET6, group ? group : "ff02::2:d644", &a->sin6_addr);
        toLength = sizeof *a;
      }
      for (const auto& d : datagrams) {
        ssize_t sent = sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), toLength);
        if (!retried) {
          EXPECT_EQ(sent, ssize_t(d.size()));
        }
      }
      close(fd);
    });
  }
  // Repeats one announcement until the listener has it: the receivers open some time after
  // start, and nothing queues datagrams for a group nobody has joined yet.
  bool announceUntilSeen(int family, const Datagram& d, double seconds, const char* device = "vph") {
    auto bytes = build(d);
    for (double waited = 0; waited < seconds; waited += 0.5) {
      sendFromPhone(family, {bytes}, device, nullptr, true);
      if (listener.waitForPhone(d.firstIdByte, 0.5)) return true;
    }
    return false;
  }

  std::unique_ptr<test::NetnsPair> pair;
  RecordingListener listener;
};

// No DNS-SD daemon is reachable here, so both back ends fail to start and the run goes on
// with the announcements alone.
TEST_F(NetnsTest, AnnouncementsOfBothFamiliesReachTheListener) {
  WifiDiscovery d(options(DnsSdBackend::Automatic, true));
  startInPc(d);
  struct Case {
    int family;
    uint8_t idByte;
    uint16_t kind;
    const char* name;
  } cases[] = {{AF_INET, 0x11, 2, "Phone by IPv4"}, {AF_INET6, 0x22, 9, "Phone by IPv6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram dg{280};
    dg.firstIdByte = c.idByte;
    dg.kind = c.kind;
    dg.name = c.name;
    ASSERT_TRUE(announceUntilSeen(c.family, dg, 15));
    for (const auto& f : listener.found()) {
      if (f.id.bytes[0] != c.idByte) continue;
      EXPECT_EQ(f.id.bytes[15], uint8_t(c.idByte + 15));
      EXPECT_EQ(f.kind, c.kind);
      EXPECT_EQ(f.name, c.name);
      EXPECT_EQ(f.portNetworkOrder, htons(4699));
      ASSERT_EQ(f.address.ss_family, c.family);
      if (c.family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(f.address).sin_addr, text,
                  sizeof text);
        EXPECT_STREQ(text, "198.51.100.2");
      }
    }
  }
  EXPECT_TRUE(listener.notes().empty());
}

// Links "pc" to "phone" once more: pcDev with pcAddress, phoneDev with phoneAddress (/24).
bool addLink(test::NetnsPair& pair, const char* pcDev, const char* phoneDev, const char* pcAddress,
             const char* phoneAddress) {
  return pair.ip(pair.pc(), {"link", "add", pcDev, "type", "veth", "peer", "name", phoneDev, "netns", pair.phone()}) &&
         pair.ip(pair.pc(), {"addr", "add", std::string(pcAddress) + "/24", "dev", pcDev}) &&
         pair.ip(pair.phone(), {"addr", "add", std::string(phoneAddress) + "/24", "dev", phoneDev}) &&
         pair.ip(pair.pc(), {"link", "set", pcDev, "up"}) && pair.ip(pair.phone(), {"link", "set", phoneDev, "up"});
}

// Two adapters: announcements on either reach the listener. A third one, added after the start,
// is not joined by discovery but by another program on the machine. What that program joined
// must not reach discovery's sockets, which on Linux would otherwise take every group any
// socket joined: over IPv4 the announcement group on the third adapter, over IPv6 (where a
// socket's groups are not told apart by adapter) another group there.
TEST_F(NetnsTest, EachJoinedAdapterDeliversAndNoOtherDoes) {
  ASSERT_TRUE(addLink(*pair, "vpc2", "vph2", "203.0.113.1", "203.0.113.2"));
  WifiDiscovery d(options(DnsSdBackend::None, true));
  startInPc(d);
  struct Case {
    int family;
    const char* group;  // the one the other program joins on vpc3
    uint8_t first, second, outside, after;
  } cases[] = {{AF_INET, "239.255.188.58", 0x51, 0x52, 0x53, 0x54},
               {AF_INET6, "ff02::2:d645", 0x61, 0x62, 0x63, 0x64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    Datagram onFirst{280}, onSecond{280};
    onFirst.firstIdByte = c.first;
    onSecond.firstIdByte = c.second;
    ASSERT_TRUE(announceUntilSeen(c.family, onFirst, 15, "vph"));
    ASSERT_TRUE(announceUntilSeen(c.family, onSecond, 15, "vph2"));
  }

  ASSERT_TRUE(addLink(*pair, "vpc3", "vph3", "192.0.2.1", "192.0.2.2"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    // The other program's socket, on the port, in the group on vpc3 only.
    int other = -1;
    pair->runIn(pair->pc(), [&] {
      other = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      timeval wait{0, 200 * 1000};
      setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      unsigned index = if_nametoindex("vpc3");
      sockaddr_storage any{};
      socklen_t length;
      bool joined;
      if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&any);
        a->sin_family = AF_INET;
        a->sin_port = htons(4698);
        length = sizeof *a;
        ip_mreqn m{};
        inet_pton(AF_INET, c.group, &m.imr_multiaddr);
        m.imr_ifindex = int(index);
        joined = bind(other, reinterpret_cast<sockaddr*>(&any), length) == 0 &&
                 setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
      } else {
        setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* a = reinterpret_cast<sockaddr_in6*>(&any);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(4698);
        length = sizeof *a;
        ipv6_mreq m{};
        inet_pton(AF_INET6, c.group, &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = index;
        joined = bind(other, reinterpret_cast<sockaddr*>(&any), length) == 0 &&
                 setsockopt(other, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) == 0;
      }
      ASSERT_TRUE(joined) << strerror(errno);
    });
    // An announcement on vpc3, sent until the other program has it: by then it stands in
    // the queue of every socket it was delivered to.
    Datagram outside{280};
    outside.firstIdByte = c.outside;
    auto bytes = build(outside);
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
      sendFromPhone(c.family, {bytes}, "vph3", c.group, true);
      uint8_t buffer[600];
      ssize_t n;
      while (!arrived && (n = recv(other, buffer, sizeof buffer, 0)) > 0)
        arrived = size_t(n) == bytes.size() && buffer[4] == c.outside;
    }
    close(other);
    ASSERT_TRUE(arrived);
    // One announcement on vpc after it: once discovery reports that one, it has read past the
    // outside one in every queue that held it.
    Datagram after{280};
    after.firstIdByte = c.after;
    ASSERT_TRUE(announceUntilSeen(c.family, after, 15, "vph"));
    EXPECT_EQ(RecordingListener::countOf(listener.found(), c.outside), 0u);
  }
}

TEST_F(NetnsTest, OnlyWholeAnnouncementsAreReported) {
  WifiDiscovery d(options(DnsSdBackend::None, true));
  startInPc(d);
  ASSERT_TRUE(announceUntilSeen(AF_INET, Datagram{280, 1, 280, 2, "ready", true, 0x01}, 15));

  struct Case {
    Datagram d;
    bool reported;
  } cases[] = {
      {{279, 1, 279, 2, "short", true, 0x30}, false},
      {{280, 2, 280, 2, "type 2", true, 0x31}, false},
      {{280, 1, 279, 2, "length 279", true, 0x32}, false},
      {{600, 1, 600, 2, "too long for the buffer", true, 0x33}, false},
      {{280, 1, 280, 2, "", false, 0x40}, true},  // name without a zero byte
      {{560, 1, 560, 2, "fills the buffer", true, 0x41}, true},
      {{280, 1, 280, 2, "last", true, 0x4F}, true},
  };
  std::vector<std::vector<uint8_t>> datagrams;
  for (const auto& c : cases) datagrams.push_back(build(c.d));
  sendFromPhone(AF_INET, datagrams);
  // Datagrams arrive in order, so once the last is in, every earlier one was judged.
  ASSERT_TRUE(listener.waitForPhone(0x4F, 10));
  auto found = listener.found();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.name);
    EXPECT_EQ(RecordingListener::countOf(found, c.d.firstIdByte) > 0, c.reported);
  }
  for (const auto& f : found) {
    if (f.id.bytes[0] == 0x40) {
      EXPECT_EQ(f.name, std::string(256, 'n'));
    }
  }
}

TEST_F(NetnsTest, PortTakenWithoutSharingIsNoted) {
  struct Case {
    int family;
    int32_t code;
    int32_t otherCode;
  } cases[] = {{AF_INET, 119, 181}, {AF_INET6, 181, 119}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingListener log;
    int blocker = -1;
    pair->runIn(pair->pc(), [&] {
      blocker = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage any{};
      socklen_t length = sizeof(sockaddr_in);
      if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&any);
        a->sin_family = AF_INET;
        a->sin_port = htons(4698);
      } else {
        int one = 1;
        setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* a = reinterpret_cast<sockaddr_in6*>(&any);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(4698);
        length = sizeof(sockaddr_in6);
      }
      ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&any), length), 0);
    });
    WifiDiscoveryOptions o;
    o.backend = DnsSdBackend::None;
    o.recordError = log.recorder();
    WifiDiscovery d(o);
    pair->runIn(pair->pc(), [&] { d.start(&log); });
    EXPECT_TRUE(log.waitUntil(
        [&](auto&, auto& notes) {
          return std::find(notes.begin(), notes.end(), test::Note{"mc", c.code}) != notes.end();
        },
        5));
    d.stop();
    auto notes = log.notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), test::Note{"mc", c.otherCode}), 0);
    close(blocker);
  }
}

TEST_F(NetnsTest, AdaptersThatAreDownOrLoopbackAreLeftOut) {
  // veth pairs inside "pc": dup/dupp both up; ddown down; dnocarrier up but its peer down,
  // so it is up without running.
  for (const auto& [dev, peer] : {std::pair{"dup", "dupp"}, std::pair{"ddown", "ddownp"},
                                  std::pair{"dnocarrier", "dnocarrierp"}})
    ASSERT_TRUE(pair->ip(pair->pc(), {"link", "add", dev, "type", "veth", "peer", "name", peer}));
  ASSERT_TRUE(pair->ip(pair->pc(), {"addr", "add", "192.0.2.1/24", "dev", "dup"}));
  ASSERT_TRUE(pair->ip(pair->pc(), {"addr", "add", "192.0.2.9/24", "dev", "ddown"}));
  ASSERT_TRUE(pair->ip(pair->pc(), {"addr", "add", "192.0.2.17/24", "dev", "dnocarrier"}));
  for (const char* dev : {"dup", "dupp", "dnocarrier"})
    ASSERT_TRUE(pair->ip(pair->pc(), {"link", "set", dev, "up"}));
  pair->runIn(pair->pc(), [&] {
    auto list = listAdapterAddresses();
    ASSERT_TRUE(list);
    std::set<std::string> names;
    for (const auto& a : *list) {
      names.insert(a.interfaceName);
      EXPECT_EQ(a.interfaceIndex, if_nametoindex(a.interfaceName.c_str()));
    }
    // dupp, up and running with its link-local address, counts like any adapter.
    EXPECT_EQ(names, (std::set<std::string>{"vpc", "dup", "dupp"}));
    size_t v4 = 0, v6 = 0;
    for (const auto& a : *list)
      if (a.interfaceName == "vpc") (a.address.ss_family == AF_INET ? v4 : v6)++;
    EXPECT_EQ(v4, 1u);
    EXPECT_GE(v6, 1u);  // fd00::1 and the link-local address
  });
}

TEST_F(NetnsTest, AddressChangeIsSignalledUntilReset) {
  ASSERT_TRUE(pair->ip(pair->pc(), {"link", "add", "dchg", "type", "veth", "peer", "name", "dchgp"}));
  ASSERT_TRUE(pair->ip(pair->pc(), {"link", "set", "dchg", "up"}));
  ASSERT_TRUE(pair->ip(pair->pc(), {"link", "set", "dchgp", "up"}));
  std::unique_ptr<AddressChangeSource> source;
  pair->runIn(pair->pc(), [&] { source = AddressChangeSource::create(); });
  ASSERT_TRUE(source);
  source->reset();
  EXPECT_FALSE(source->signalled());

  struct Change {
    const char* what;
    std::vector<std::string> words;
  } changes[] = {
      {"IPv4 added", {"addr", "add", "192.0.2.77/32", "dev", "dchg"}},
      {"IPv6 added", {"addr", "add", "fd00:77::1/64", "dev", "dchg", "nodad"}},
      {"IPv4 removed", {"addr", "del", "192.0.2.77/32", "dev", "dchg"}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pair->ip(pair->pc(), c.words));
    bool seen = false;
    for (int i = 0; i < 1500 && !seen; ++i) {  // a generous bound: 30 s
      seen = source->signalled();
      if (!seen) usleep(20 * 1000);
    }
    EXPECT_TRUE(seen);
    source->reset();
    source->rearm();
    EXPECT_FALSE(source->signalled());
  }
  // A change in another namespace is not this one's.
  ASSERT_TRUE(pair->ip(pair->phone(), {"addr", "add", "192.0.2.78/32", "dev", "vph"}));
  usleep(200 * 1000);
  EXPECT_FALSE(source->signalled());
}

// avahi-daemon inside "pc" on its own system bus, publishing a phone at 198.51.100.2.
class DnsSdNetnsTest : public NetnsTest, public ::testing::WithParamInterface<DnsSdBackend> {
 protected:
  // Just the 32 digits: the system back end resolves only such names (or ones with a '.'
  // right after the digits).
  static constexpr const char* kInstance = "0123456789abcdef0123456789ABCDEF";

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon",
                             "/usr/bin/avahi-publish", "/usr/bin/dbus-send"})
      if (access(tool, X_OK) != 0) SKIP_OUTSIDE_CI(std::string(tool) + " is not installed");
    const std::string& dir = pair->dir();
    const std::string bus = busFolder();
    std::filesystem::create_directories(bus);
    std::filesystem::remove(bus + "/socket");
    std::ofstream(dir + "/bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << bus << R"(/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    std::ofstream(dir + "/avahi.conf") << "[server]\nhost-name=tovek-pc\nallow-interfaces=vpc\nuse-ipv4=yes\n"
                                          "use-ipv6=yes\nenable-dbus=yes\n"
                                          "[wide-area]\nenable-wide-area=no\n"
                                          "[publish]\npublish-workstation=no\n"
                                          "publish-hinfo=no\n";
    ASSERT_GT(pair->spawn({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork",
                           "--nopidfile"}),
              0);
    startAvahi();
    if (HasFatalFailure()) return;
    publisher = publishPhone(kInstance);
    // Too short to carry an id.
    ASSERT_GT(pair->spawn({"avahi-publish", "-s", "-H", "phone-sim.local", "a",
                           "_tovekwebcam._tcp", "4699"}),
              0);
  }
  // avahi-daemon inside "pc", and its host name's address.
  void startAvahi() {
    const std::string& dir = pair->dir();
    std::filesystem::create_directories("/run/avahi-daemon");
    avahi = pair->spawn({"ip", "netns", "exec", pair->pc(), "unshare", "-m", "sh", "-c",
                         "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " + dir +
                             "/avahi.conf --no-drop-root --no-chroot --no-rlimits"});
    ASSERT_GT(avahi, 0);
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = test::runCommand({"dbus-send", "--system", "--print-reply",
                             "--dest=org.freedesktop.Avahi", "/",
                             "org.freedesktop.Avahi.Server.GetVersionString"}) == 0;
      if (!up) usleep(100 * 1000);
    }
    ASSERT_TRUE(up) << "avahi-daemon did not come up; see " << dir;
    addressPublisher = pair->spawn({"avahi-publish", "-a", "-R", "phone-sim.local", "198.51.100.2"});
    ASSERT_GT(addressPublisher, 0);
  }
  pid_t publishPhone(const char* instance) {
    pid_t p = pair->spawn({"avahi-publish", "-s", "-H", "phone-sim.local", instance, "_tovekwebcam._tcp", "4699"});
    EXPECT_GT(p, 0);
    return p;
  }
  pid_t avahi = -1, addressPublisher = -1, publisher = -1;

  void TearDown() override {
    pair.reset();  // stops the daemons by pid
    std::error_code ignored;
    std::filesystem::remove_all(busFolder(), ignored);
  }
};

TEST_P(DnsSdNetnsTest, PublishedPhoneIsFound) {
  const DnsSdBackend backend = GetParam();
  WifiDiscovery d(options(backend, false));
  startInPc(d);
  ASSERT_TRUE(listener.waitForPhone(0x01, 30)) << "nothing found; logs in " << pair->dir();
  // The Bonjour full name "a._tovekwebcam._tcp.local." is too short for an id; the system
  // back end does not resolve names that short at all.
  std::vector<test::Note> expectedNotes;
  if (backend != DnsSdBackend::System) {
    expectedNotes.push_back({"mc", 489});
    EXPECT_TRUE(listener.waitUntil([](auto&, auto& n) { return !n.empty(); }, 30));
  } else {
    usleep(1000 * 1000);
  }
  d.stop();

  auto found = listener.found();
  ASSERT_FALSE(found.empty());
  const std::array<uint8_t, 16> id{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  for (const auto& f : found) {
    EXPECT_EQ(f.id.bytes, id);
    EXPECT_EQ(f.kind, 7);
    EXPECT_EQ(f.name, "");
    EXPECT_EQ(f.portNetworkOrder, htons(4699));
    ASSERT_EQ(f.address.ss_family, AF_INET);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(f.address).sin_addr, text,
              sizeof text);
    EXPECT_STREQ(text, "198.51.100.2");
  }
  // One note per resolve of "a" (once per address family it was heard on).
  auto notes = listener.notes();
  for (const auto& n : expectedNotes) EXPECT_NE(std::find(notes.begin(), notes.end(), n), notes.end());
  for (const auto& n : notes)
    EXPECT_NE(std::find(expectedNotes.begin(), expectedNotes.end(), n), expectedNotes.end())
        << n.place << ":" << n.code;
}

// A phone whose host has no address: its resolve or lookup is still open when the run ends.
TEST_P(DnsSdNetnsTest, RunEndsWithLookupsOutstanding) {
  ASSERT_GT(pair->spawn({"avahi-publish", "-s", "-H", "nowhere.local",
                         "fedcba9876543210fedcba9876543210", "_tovekwebcam._tcp", "4699"}),
            0);
  WifiDiscovery d(options(GetParam(), false));
  startInPc(d);
  ASSERT_TRUE(listener.waitForPhone(0x01, 30));
  usleep(500 * 1000);  // time for the ghost's resolve to be asked; it never completes
  d.stop();  // waits for the discovery thread, so nothing is reported after this
  EXPECT_EQ(RecordingListener::countOf(listener.found(), 0xFE), 0u);
  EXPECT_FALSE(d.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Backends, DnsSdNetnsTest,
                         ::testing::Values(DnsSdBackend::Automatic, DnsSdBackend::Bonjour,
                                           DnsSdBackend::System),
                         [](const auto& info) {
                           switch (info.param) {
                             case DnsSdBackend::Bonjour: return "Bonjour";
                             case DnsSdBackend::System: return "System";
                             default: return "Automatic";
                           }
                         });

// avahi-daemon goes away while the run browses and comes back: the run survives it and stops in
// its bound.
class DnsSdDaemonRestartTest : public DnsSdNetnsTest {};

TEST_P(DnsSdDaemonRestartTest, DaemonRestartedWhileBrowsing) {
  WifiDiscovery d(options(GetParam(), false));
  startInPc(d);
  ASSERT_TRUE(listener.waitForPhone(0x01, 30)) << "nothing found; logs in " << pair->dir();
  for (pid_t p : {publisher, addressPublisher, avahi}) pair->stop(p);
  usleep(500 * 1000);
  startAvahi();
  if (HasFatalFailure()) return;
  publishPhone("fedcba9876543210fedcba9876543210 Second");
  // The Bonjour browse starts again once the daemon is back; Avahi's library takes some seconds
  // to tell its operations that the daemon left.
  const bool foundAgain = listener.waitForPhone(0xFE, GetParam() == DnsSdBackend::System ? 6 : 30);
  auto t0 = std::chrono::steady_clock::now();
  d.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_FALSE(d.isRunning());
  if (GetParam() != DnsSdBackend::System)
    EXPECT_TRUE(foundAgain) << "phone published after the restart not found; logs in " << pair->dir();
  else
    std::printf("daemon restart: phone published after it %s\n", foundAgain ? "found" : "not found");
}

INSTANTIATE_TEST_SUITE_P(Backends, DnsSdDaemonRestartTest,
                         ::testing::Values(DnsSdBackend::Automatic, DnsSdBackend::Bonjour,
                                           DnsSdBackend::System),
                         [](const auto& info) {
                           switch (info.param) {
                             case DnsSdBackend::Bonjour: return "Bonjour";
                             case DnsSdBackend::System: return "System";
                             default: return "Automatic";
                           }
                         });


// ---- a slot of the library finds the phone by itself, connects and streams ----

// The shipped environment, but with a camera output that needs no virtual device.
class EnvironmentWithoutDevices final : public EngineEnvironment {
 public:
  EngineEnvironment& real = realEngineEnvironment();
  std::unique_ptr<DiscoveryService> makeDiscovery() override { return real.makeDiscovery(); }
  std::unique_ptr<IosWatcherService> makeUsbmuxWatcher(IosPhoneListener* l) override { return real.makeUsbmuxWatcher(l); }
  std::unique_ptr<AndroidWatcherService> makeUsbWatcher(AndroidPhoneListener* l) override { return real.makeUsbWatcher(l); }
  std::unique_ptr<AddressChangeEvent> makeAddressChangeEvent() override { return real.makeAddressChangeEvent(); }
  std::unique_ptr<PhoneLink> makeTcpLink(LinkListener* l) override { return real.makeTcpLink(l); }
  bool startTcpLink(PhoneLink& link, const sockaddr* a, const PhoneId& id) override { return real.startTcpLink(link, a, id); }
  std::unique_ptr<VideoDecoderService> makeVideoDecoder(FrameExchange& e, FrameSink& s, bool hevc) override {
    return real.makeVideoDecoder(e, s, hevc);
  }
  std::unique_ptr<AudioDecoderService> makeAudioDecoder() override { return real.makeAudioDecoder(); }
  std::unique_ptr<CameraService> makeCameraOutput(int, CameraControlListener*) override {
    return std::make_unique<testing::FakeCamera>();
  }
};

std::mutex slotStatusMutex;
std::vector<int32_t> slotStatuses;
void recordSlotStatus(int32_t, int32_t value) {
  std::lock_guard lock(slotStatusMutex);
  slotStatuses.push_back(value);
}
bool slotReached(int32_t value, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(slotStatusMutex);
      if (std::find(slotStatuses.begin(), slotStatuses.end(), value) != slotStatuses.end()) return true;
    }
    usleep(20 * 1000);
  }
  return false;
}

// Runs one slot inside "pc" with the phone simulator inside "phone", until the slot streams.
void streamOneSlot(test::NetnsPair& pair, const std::vector<std::string>& simOptions) {
  {
    std::lock_guard lock(slotStatusMutex);
    slotStatuses.clear();
  }
  std::vector<std::string> sim = {"ip", "netns", "exec", pair.phone(), PHONE_SIM_PATH, "--bind", "198.51.100.2",
                                  "--info-port", "-1", "--frames", "1000000"};
  sim.insert(sim.end(), simOptions.begin(), simOptions.end());
  ASSERT_GT(pair.spawn(sim), 0);
  // No debug bridge and no usbmuxd take part.
  setenv("PATH", (std::string(E2E_FAKE_BIN) + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + pair.dir() + "/no-usbmuxd").c_str(), 1);
  setenv("TOVEK_SETTINGS_DIR", (pair.dir() + "/settings").c_str(), 1);
  EnvironmentWithoutDevices environment;
  setEngineEnvironment(&environment);
  pair.runIn(pair.pc(), [] {
    EInitialize(1, recordSlotStatus);
    EOpen();
  });
  EXPECT_TRUE(slotReached(int32_t(LinkState::Connecting), 30)) << "logs in " << pair.dir();
  // A generous bound: on a loaded two-core machine the phone's first offer can take a while.
  EXPECT_TRUE(slotReached(int32_t(LinkState::Streaming), 30)) << "logs in " << pair.dir();
  EUninitialize(0);
  setEngineEnvironment(nullptr);
}

TEST_F(NetnsTest, AnnouncedPhoneIsStreamedByASlot) {
  setenv("TOVEK_DNSSD_BACKEND", "none", 1);
  streamOneSlot(*pair, {"--announce-multicast", "vph", "--id", "a1a2a3a4a5a6a7a8a9aaabacadaeafb0"});
}

TEST_P(DnsSdNetnsTest, PublishedPhoneIsStreamedByASlot) {
  setenv("TOVEK_DNSSD_BACKEND", GetParam() == DnsSdBackend::System ? "system" : "bonjour", 1);
  if (GetParam() == DnsSdBackend::Automatic) unsetenv("TOVEK_DNSSD_BACKEND");
  streamOneSlot(*pair, {"--id", "0123456789abcdef0123456789abcdef", "--kind", "7"});
}
}  // namespace
}  // namespace engine
