// Each end-to-end test process runs in a fresh network namespace with only loopback, made
// here when we may: the library looks for phones on every interface, and this way it sees
// none of the machine's own.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/e2e_main.h"

int main(int argc, char** argv) {
  if (!e2e::inOwnNamespace() && geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
    setenv("ENGINE_E2E_NETNS", "1", 1);
    if (system("ip link set lo up") != 0) unsetenv("ENGINE_E2E_NETNS");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
