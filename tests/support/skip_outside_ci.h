#pragma once
// Tests that need something this machine may lack (a network namespace, the DNS-SD daemons,
// the phone simulator) skip when it is missing. In CI (CI=true) the same skip would leave the
// run green without the test having run, so there it fails, naming the test and the reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace engine::test {

inline bool runningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

inline std::string currentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
}

}  // namespace engine::test

// Returns from the calling function (SetUp or a test body) like GTEST_SKIP and FAIL do.
#define SKIP_OUTSIDE_CI(reason)                                                             \
  do {                                                                                      \
    const std::string skipReason_ = (reason);                                               \
    if (::engine::test::runningInCi())                                                      \
      FAIL() << ::engine::test::currentTestName() << " cannot run in CI: " << skipReason_; \
    GTEST_SKIP() << skipReason_;                                                            \
  } while (0)
