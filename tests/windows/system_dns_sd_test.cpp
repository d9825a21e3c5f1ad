// The system DNS-SD back end against a dnsapi.dll of our own placed beside this program: the
// browse answers with one chosen phone and two records that must not be resolved.

#include "common/platform/net/sockets.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/system_dnssd.h"
#include "discovery/system_dnssd_api.h"

namespace engine {
namespace {

struct Report {
  PhoneId id;
  int32_t kind;
  std::string name;
  sockaddr_storage address;
  uint16_t port;
};

class RecordingRun : public DiscoveryRun {
 public:
  bool running() const override { return true; }
  void report(const PhoneId& id, int32_t kind, const char* name, const sockaddr* address,
              uint16_t portNetworkOrder) override {
    Report r{id, kind, name, {}, portNetworkOrder};
    // Copies by family, because a sockaddr_in6 is longer than the plain sockaddr the pointer
    // names. The rest of the storage stays zero.
    std::memcpy(&r.address, address,
                address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    std::lock_guard lock(lock_);
    reports_.push_back(r);
    changed_.notify_all();
  }
  void recordError(std::string_view place, int32_t code) override {
    std::lock_guard lock(lock_);
    errors_.push_back(std::string(place) + ":" + std::to_string(code));
  }
  std::vector<Report> waitForReports(size_t count) {
    std::unique_lock lock(lock_);
    // The predicate is tested first, so reports that came before the call count. After 20 seconds
    // a shorter list is returned, and the caller has to check its size.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= count; });
    return reports_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(lock_);
    return errors_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  std::vector<std::string> errors_;
};

// The stand-in, loaded as native by name (the test runs with dnsapi=n,b), so this is the one
// the library loads too.
HMODULE standInLibrary() {
  static HMODULE module = [] {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p = path;
    p = p.substr(0, p.find_last_of("\\/") + 1) + "dnsapi.dll";
    return LoadLibraryA(p.c_str());
  }();
  return module;
}

int resolvesStarted() {
  auto count = reinterpret_cast<int (*)()>(
      reinterpret_cast<void*>(GetProcAddress(standInLibrary(), "FakeDnsapiResolveCount")));
  // A missing export gives -1 before and after, a difference of 0, so the test's expected
  // difference of 1 still fails.
  return count ? count() : -1;
}

struct Case {
  const char* label;
  const char* phone;  // what the stand-in answers
  // Expected address families in report order; the length is also the number of reports to wait
  // for.
  std::vector<int> families;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class SystemDnsSd : public ::testing::TestWithParam<Case> {};

TEST_P(SystemDnsSd, ResolvesOnlyPhoneRecordsAndReportsEveryAddressIpv4First) {
  ASSERT_NE(standInLibrary(), nullptr);
  ASSERT_TRUE(SetEnvironmentVariableA("TEST_DNSAPI_PHONE", GetParam().phone));
  const AvahiApi* api = AvahiApi::instance();
  ASSERT_NE(api, nullptr);
  RecordingRun run;
  // The count runs on from earlier cases in this process, so only the difference across one browse
  // is compared.
  int resolvesBefore = resolvesStarted();
  auto browser = SystemDnsSdBrowser::start(*api, run);
  ASSERT_NE(browser, nullptr);
  const size_t expected = GetParam().families.size();
  std::vector<Report> reports = run.waitForReports(expected);
  ASSERT_EQ(reports.size(), expected);
  EXPECT_EQ(browser->pendingResolveCount(), 0u);
  // Ended here so that the checks below see the finished browse. Since run is declared before
  // browser, it also outlives the browser when an ASSERT returns early.
  browser.reset();
  // Only the record with '.' right after the 32-character id was resolved.
  EXPECT_EQ(resolvesStarted() - resolvesBefore, 1);
  EXPECT_TRUE(run.errors().empty());

  // Both cases spell these same 16 bytes with opposite letter case: "FE" in one and "fe" in the
  // other must both give 0xfe.
  const PhoneId id{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76,
                    0x54, 0x32, 0x10}};
  for (size_t i = 0; i < expected; ++i) {
    SCOPED_TRACE(i);
    const Report& r = reports[i];
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.kind, kDnsSdKind);
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.port, htons(4747));
    ASSERT_EQ(r.address.ss_family, GetParam().families[i]);
    char text[64] = {};
    if (r.address.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(r.address);
      inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      EXPECT_STREQ(text, "192.168.7.21");
      EXPECT_EQ(a.sin_port, htons(4747));
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(r.address);
      inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
      EXPECT_STREQ(text, "fe80::1234");
      EXPECT_EQ(a.sin6_port, htons(4747));
      EXPECT_EQ(a.sin6_scope_id, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Instances, SystemDnsSd,
    ::testing::Values(Case{"ipv4", "0123456789abcdefFEDCBA9876543210;192.168.7.21;4747", {AF_INET}},
                      Case{"both", "0123456789ABCDEFfedcba9876543210;192.168.7.21;4747;fe80::1234",
                           {AF_INET, AF_INET6}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace engine
