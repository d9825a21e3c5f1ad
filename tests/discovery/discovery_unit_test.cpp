/*
 * Exercises phone discovery from its pure parsing rules up to a running discovery object. Most
 * tests walk a table of inputs and expected results: names to phone ids, record names and adapter
 * flags to a yes or no, raw datagrams to announcements. The lifecycle tests share a fixture whose
 * options switch off both sources of phones, so they observe starting, stopping and thread cleanup
 * alone. The last test changes the process environment and clears it again before it ends.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/message_header.h"
#include "common/platform/net/adapter_list.h"
#include "discovery/announcement_datagram.h"
#include "discovery/datagram_builder.h"
#include "discovery/instance_name.h"
#include "discovery/recording_listener.h"
#include "discovery/wifi_discovery.h"

namespace engine {
namespace {

using Bytes = std::array<uint8_t, 16>;

// Each pair of characters gives one byte, and a pair is read only up to its first character that
// is no hex digit. So "7x" yields 0x07, while "x7" yields 0x00, and a bad pair does not disturb
// the pairs after it.
TEST(InstanceName, SpellsThePhoneId) {
  const Bytes mixed{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  struct Case {
    const char* name;
    // Rows that list fewer than 16 bytes rely on aggregate initialization to zero the rest.
    Bytes expected;
  } cases[] = {
      {"0123456789abcdef0123456789ABCDEF.", mixed},
      {"0123456789abcdef0123456789ABCDEF Kitchen phone", mixed},
      {"0123456789abcdef0123456789ABCDEFff", mixed},  // nothing past the 32nd character
      {"7x23456789abcdef0123456789ABCDEF", {0x07, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"x723456789abcdef0123456789ABCDEF", {0x00, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      // signs, spaces and "0x" are not digits: pairs "-1" " +" "2 " "0x" " f" "fF" "fF" "0"
      {"-1 +2 0x ffFfF0", {0, 0, 0x02, 0, 0, 0xFF, 0xFF, 0x00}},
      {"0a0B", {0x0A, 0x0B}},  // a short name leaves the rest zero
      {"", {}},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source line, so the trace is what tells which input was at fault.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phoneIdFromInstanceName(c.name).bytes, c.expected);
  }
}

// The 33rd character of the full record name decides: it has to be the dot that follows 32 id
// digits. With 31 digits that dot is already the 32nd character.
TEST(InstanceName, OnlyRecordsNamedByAPhoneIdAreResolved) {
  const char* const id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string instance;
    bool resolved;
  } cases[] = {
      {id, true},
      {std::string(id) + ".x", true},           // a dot right after the 32 digits
      {std::string(id) + "0", false},           // 33 characters, no dot at the 33rd
      {std::string(id) + " Kitchen", false},
      {std::string(id).substr(0, 31), false},  // the type's dot comes too early
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    EXPECT_EQ(resolvableRecordName(recordName(c.instance, "_tovekwebcam._tcp", "local")), c.resolved);
  }
}

using test::build;
using test::Datagram;

TEST(AnnouncementDatagram, AcceptsOnlyWholeAnnouncements) {
  // Declared ahead of the table because rows hold views into it. Its 256 characters are the whole
  // name field, which is where an unterminated name ends even in a 400-byte datagram.
  const std::string full(256, 'n');
  // The datagram's values are, in order, size, type, length field, kind, name and whether the name
  // gets a zero byte. The received size must lie within 280 to 560, and the length field must be
  // at least 280 but need not match the size.
  struct Case {
    const char* what;
    Datagram d;
    bool accepted;
    std::string_view name;  // a view: a std::string here makes GCC 12 -O3 warn falsely (-Wmaybe-uninitialized)
  } cases[] = {
      {"279 bytes", {279, 1, 279}, false, ""},
      {"279 bytes whose header claims 280", {279, 1, 280}, false, ""},
      {"279 bytes whose header claims more", {279, 1, 100000}, false, ""},
      {"280 bytes, type 1, length 280", {280}, true, "Pixel"},
      {"type 2", {280, 2}, false, ""},
      {"length field 279", {280, 1, 279}, false, ""},
      {"length field beyond the datagram", {280, 1, 100000}, true, "Pixel"},
      {"name without a zero byte", {280, 1, 280, 2, "", false}, true, full},
      {"longer datagram, name field without a zero byte", {400, 1, 400, 2, "", false}, true, full},
      {"empty name", {280, 1, 280, 2, ""}, true, ""},
      {"560 bytes fills the buffer", {560, 1, 560}, true, "Pixel"},
      {"561 bytes did not fit", {561, 1, 561}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = build(c.d);
    auto a = readAnnouncementDatagram(bytes.data(), bytes.size());
    // Fatal on a mismatch, so the reads below never touch an empty optional; rows rightly rejected
    // leave by the continue.
    ASSERT_EQ(a.has_value(), c.accepted);
    if (!a) continue;
    // Checking both ends of the 16-byte id reveals a read that starts at the wrong offset.
    EXPECT_EQ(a->id.bytes[0], 0xA0);
    EXPECT_EQ(a->id.bytes[15], 0xAF);
    EXPECT_EQ(a->kind, 2);
    EXPECT_EQ(a->name, c.name);
  }
}

TEST(AnnouncementDatagram, KindIsUnsigned16Bit) {
  // With all 16 bits set, a signed read would give -1 instead of 65535.
  auto bytes = build({280, 1, 280, 0xFFFF});
  auto a = readAnnouncementDatagram(bytes.data(), bytes.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, 65535);
}

// Up and running are both required, and loopback or point-to-point rules an adapter out. The
// second row shows that neither the multicast nor the broadcast flag is demanded.
TEST(AdapterList, KeepsOnlyUpRunningBroadcastAdapters) {
  struct Case {
    unsigned flags;
    bool usable;
  } cases[] = {
      {IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST, true},
      {IFF_UP | IFF_RUNNING, true},
      {IFF_UP, false},
      {IFF_RUNNING, false},
      {IFF_UP | IFF_RUNNING | IFF_LOOPBACK, false},
      {IFF_UP | IFF_RUNNING | IFF_POINTOPOINT | IFF_MULTICAST, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(adapterFlagsUsable(c.flags), c.usable);
  }
}

class DiscoveryLifecycle : public ::testing::Test {
 protected:
  static WifiDiscoveryOptions quietOptions(test::RecordingListener& log) {
    WifiDiscoveryOptions o;
    o.backend = DnsSdBackend::None;
    o.receiveAnnouncements = false;  // no group is joined on this machine's adapters
    o.recordError = log.recorder();
    return o;
  }
  // GoogleTest builds a new fixture for each test, so records start empty. As a fixture member it
  // also outlives the discovery object local to the test body, which is handed its address.
  test::RecordingListener listener;
};

TEST_F(DiscoveryLifecycle, StartRestartAndStop) {
  WifiDiscovery d(quietOptions(listener));
  EXPECT_FALSE(d.isRunning());
  d.start(&listener);
  EXPECT_TRUE(d.isRunning());
  EXPECT_EQ(d.rebrowseBudget(), kRebrowseBudget);

  d.start(&listener);  // an address change: the run is ended and begun afresh
  EXPECT_TRUE(d.isRunning());
  d.stop();
  EXPECT_FALSE(d.isRunning());

  d.start(nullptr);  // no listener, no run
  EXPECT_FALSE(d.isRunning());
  EXPECT_TRUE(listener.found().empty());
  EXPECT_TRUE(listener.notes().empty());
}

// Linux lists one entry per thread in this directory, and the iterator skips the dot entries, so
// the distance is the thread count.
size_t threadsOfThisProcess() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator()));
}

TEST_F(DiscoveryLifecycle, DestroyedWhileRunningLeavesNoThread) {
  // A sanitizer may start a thread of its own with the first one, so the count is taken
  // while the run's thread lives.
  const size_t before = threadsOfThisProcess();
  auto d = std::make_unique<WifiDiscovery>(quietOptions(listener));
  d->start(&listener);
  ASSERT_TRUE(d->isRunning());
  const size_t during = threadsOfThisProcess();
  EXPECT_GT(during, before);
  d.reset();
  // A joined thread leaves the task list a moment after the join returns.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threadsOfThisProcess() != during - 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(threadsOfThisProcess(), during - 1);
}

// Matching is case-sensitive, and an unknown or empty value falls back to the automatic choice,
// just as an unset variable does.
TEST(DnsSdBackendChoice, FromEnvironment) {
  struct Case {
    const char* value;
    DnsSdBackend backend;
  } cases[] = {{"bonjour", DnsSdBackend::Bonjour},
               {"system", DnsSdBackend::System},
               {"none", DnsSdBackend::None},
               {"", DnsSdBackend::Automatic},
               {"SYSTEM", DnsSdBackend::Automatic}};
  for (const auto& c : cases) {
    setenv("TOVEK_DNSSD_BACKEND", c.value, 1);
    EXPECT_EQ(dnsSdBackendFromEnvironment(), c.backend) << c.value;
  }
  unsetenv("TOVEK_DNSSD_BACKEND");
  EXPECT_EQ(dnsSdBackendFromEnvironment(), DnsSdBackend::Automatic);
}

}  // namespace
}  // namespace engine
