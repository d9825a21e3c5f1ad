#include "common/platform/proc/child_reaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace engine {

namespace {

struct Kept {
  std::mutex lock;
  std::vector<int> pids;
};

Kept& kept() {
  static Kept k;
  return k;
}

// True when the child is gone: reaped now, or no longer ours to wait for.
bool reapIfEnded(int pid) {
  pid_t r;
  do {
    r = ::waitpid(pid, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

void reapEndedLocked(std::vector<int>& pids) {
  std::erase_if(pids, [](int pid) { return reapIfEnded(pid); });
}

void pause10ms() {
  timespec t{0, 10'000'000};
  ::nanosleep(&t, nullptr);
}

}  // namespace

void keepForReaping(int pid) {
  if (pid <= 0) return;
  if (reapIfEnded(pid)) return;
  std::lock_guard<std::mutex> guard(kept().lock);
  kept().pids.push_back(pid);
}

void reapEnded() {
  std::lock_guard<std::mutex> guard(kept().lock);
  reapEndedLocked(kept().pids);
}

void reapAll(int waitMilliseconds) {
  std::lock_guard<std::mutex> guard(kept().lock);
  std::vector<int>& pids = kept().pids;
  for (int waited = 0;; waited += 10) {
    reapEndedLocked(pids);
    if (pids.empty() || waited >= waitMilliseconds) break;
    pause10ms();
  }
  for (int pid : pids) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pids.clear();
}

size_t keptChildren() {
  std::lock_guard<std::mutex> guard(kept().lock);
  return kept().pids.size();
}

}  // namespace engine
