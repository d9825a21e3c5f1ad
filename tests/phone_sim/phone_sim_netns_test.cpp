// Announcement datagrams, checked inside a network namespace of the test's own making
// (the outer test re-runs this binary under `unshare -n`), so nothing reaches a real network.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/skip_outside_ci.h"
#include "common/byte_order.h"
#include "sim_process.h"

namespace {

// Checks that one announcement reaches both the IPv4 and the IPv6 multicast group, over a virtual
// cable in a private network namespace. The same test body runs twice: the outer pass starts this
// binary again under unshare with this variable set, and the inner pass finds the variable and
// does the work. The outer pass learns the outcome from the exit status alone. Inside, the
// receivers have to join their groups before the simulator starts, because it announces once and a
// datagram nobody listens for is lost.
constexpr char kInnerEnv[] = "PHONE_SIM_NETNS_INNER";

// Returns the exit status, or -1 when the program could not be started or was ended by a signal.
// The arguments are taken by value because argv needs writable strings that live until the spawn.
int run(std::vector<std::string> args, char** env = environ) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The caller owns the returned socket. A failed bind or join gives -1.
int receiver(int family, unsigned index) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A lost datagram makes recv fail after 3 seconds instead of hanging the test.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (family == AF_INET) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(4698);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return -1;
    ip_mreqn join{};
    inet_pton(AF_INET, "239.255.188.58", &join.imr_multiaddr);
    join.imr_ifindex = int(index);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return -1;
  } else {
    // Keeps this socket to IPv6, so it does not also claim the IPv4 side of the port that the
    // other receiver uses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(4698);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return -1;
    ipv6_mreq join{};
    inet_pton(AF_INET6, "FF02:0:0:0:0:0:2:d644", &join.ipv6mr_multiaddr);
    join.ipv6mr_interface = index;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &join, sizeof join) != 0) return -1;
  }
  return fd;
}

// Returns void because the ASSERT macros need that; a failed one leaves this function only, and
// the test then returns at once.
void announcesInsideNamespace();

// Runs itself again inside a network namespace of its own, where the real work happens.
TEST(PhoneSimMulticast, AnnouncesOnBothGroupsOfTheInterface) {
  if (std::getenv(kInnerEnv)) {
    announcesInsideNamespace();
    return;
  }
  // Trying a harmless command first tells a missing right to create namespaces from a real failure
  // of the inner run.
  if (run({"unshare", "-n", "true"}) != 0) SKIP_OUTSIDE_CI("cannot create a network namespace (needs root)");
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminator, so its return value is what sets the length of the path.
  self.resize(size_t(n));
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.push_back(*e);
  envText.push_back(std::string(kInnerEnv) + "=1");
  std::vector<char*> env;
  // Pointers are taken only once envText is complete, since growing the vector could move the
  // strings.
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  EXPECT_EQ(run({"unshare", "-n", self, "--gtest_filter=PhoneSimMulticast.AnnouncesOnBothGroupsOfTheInterface"}, env.data()), 0);
}

void announcesInsideNamespace() {
  // A cable inside the namespace: the simulator sends on sim0, we listen on sim1.
  for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "sim0", "type", "veth", "peer", "name", "sim1"},
           {"ip", "addr", "add", "198.51.100.1/24", "dev", "sim0"},
           {"ip", "addr", "add", "198.51.100.2/24", "dev", "sim1"},
           {"ip", "-6", "addr", "add", "fe80::1/64", "dev", "sim0", "nodad"},
           {"ip", "-6", "addr", "add", "fe80::2/64", "dev", "sim1", "nodad"},
           {"ip", "link", "set", "sim0", "up"},
           {"ip", "link", "set", "sim1", "up"}})
    ASSERT_EQ(run(cmd), 0) << cmd[1] << " " << cmd[2];
  // Both ends live in one namespace, so sim1 sees a local source address; let it accept that.
  for (const char* knob : {"/proc/sys/net/ipv4/conf/sim1/accept_local", "/proc/sys/net/ipv4/conf/sim1/rp_filter",
                           "/proc/sys/net/ipv4/conf/all/rp_filter"}) {
    FILE* f = std::fopen(knob, "w");
    ASSERT_NE(f, nullptr) << knob;
    // accept_local gets 1, both rp_filter knobs 0. The kernel applies the larger of the "all" and
    // the per-interface rp_filter, so clearing just one would not do.
    std::fputs(std::strstr(knob, "accept_local") ? "1" : "0", f);
    std::fclose(f);
  }
  unsigned index = if_nametoindex("sim1");
  ASSERT_NE(index, 0u);
  int v4 = receiver(AF_INET, index), v6 = receiver(AF_INET6, index);
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);

  SimProcess sim({"--info-port", "-1", "--stream-port", "0", "--id", "0102030405060708090a0b0c0d0e0f10", "--name",
                  "Multi", "--announce-multicast", "sim0", "--announce-once"});
  for (int fd : {v4, v6}) {
    // Larger than the expected 280 bytes, so an overlong datagram shows up as a wrong size rather
    // than being cut to fit.
    uint8_t datagram[600];
    ssize_t got = recv(fd, datagram, sizeof datagram, 0);
    ASSERT_EQ(got, 280) << (fd == v4 ? "IPv4" : "IPv6") << "\n" << sim.allLines();
    // Type 1 in the top byte, length 0x118 = 280 in the lower 24 bits.
    EXPECT_EQ(engine::loadU32(datagram), 0x01000118u);
    EXPECT_EQ(datagram[4], 0x01);
    // The 16 id bytes fill offsets 4 to 19, so this is the last one, 0x10.
    EXPECT_EQ(datagram[19], 0x10);
    EXPECT_STREQ(reinterpret_cast<char*>(datagram + 24), "Multi");
    close(fd);
  }
  EXPECT_NE(sim.waitFor("send announcement v4"), "");
  EXPECT_NE(sim.waitFor("send announcement v6"), "");
  EXPECT_EQ(sim.stop(), 0) << sim.allLines();
}

}  // namespace
