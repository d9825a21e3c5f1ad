// Sharing across processes: a child writes into a section and dies holding the mutex.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "test_env.h"

namespace engine {
namespace {

constexpr const char* kSection = "Global\\0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kMutex = "Local\\FEDCBA9876543210FEDCBA9876543210";
constexpr const char* kEvent = "Global\\AAAABBBBCCCCDDDDEEEEFFFF00001111";

TEST(IpcAcrossProcesses, ChildDiesHoldingTheMutex) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a lock taken over from a dead process";
#endif
  test::TempWorld world;
  SharedSection section;
  ASSERT_TRUE(section.open(kSection, 4096));
  NamedMutex mutex;
  ASSERT_TRUE(mutex.open(kMutex));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SharedSection s;
    NamedMutex m;
    NamedEvent e;
    if (!s.openExisting(kSection, 4096) || !m.open(kMutex) || !m.lock(1000) || !e.open(kEvent)) _exit(1);
    s.data()[7] = 0x42;
    e.set();
    _exit(0);  // still holding the mutex
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(section.data()[7], 0x42);
  NamedEvent event;
  ASSERT_TRUE(event.open(kEvent));
  EXPECT_TRUE(event.wait(0));
  // The dead holder's lock is taken over and counts as acquired; afterwards it works as usual.
  ASSERT_TRUE(mutex.lock(1000));
  mutex.unlock();
  ASSERT_TRUE(mutex.lock(1000));
  mutex.unlock();
  NamedMutex::remove(kMutex);
  NamedEvent::remove(kEvent);
}

}  // namespace
}  // namespace engine
