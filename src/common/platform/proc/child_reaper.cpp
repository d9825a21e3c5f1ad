#include "common/platform/proc/child_reaper.h"

#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace engine {

namespace {

struct Child {
  int pid;
  int pidfd;  // -1 where the system gives none
};

struct Kept {
  std::mutex lock;
  std::vector<Child> children;
};

Kept& kept() {
  static Kept k;
  return k;
}

void forget(const Child& c) {
  if (c.pidfd >= 0) ::close(c.pidfd);
}

void pause10ms() {
  timespec t{0, 10'000'000};
  ::nanosleep(&t, nullptr);
}

enum class State { Running, Ended, NotOurs };

// Without a descriptor the id is asked for, leaving an ended child unreaped.
State stateOf(const Child& c) {
  siginfo_t info{};
  int r;
  do {
    r = c.pidfd >= 0 ? ::waitid(P_PIDFD, id_t(c.pidfd), &info, WEXITED | WNOHANG | WNOWAIT)
                     : ::waitid(P_PID, id_t(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return State::NotOurs;
  return info.si_pid == 0 ? State::Running : State::Ended;
}

void waitForEnd(const Child& c) {
  siginfo_t info{};
  int r;
  do {
    r = c.pidfd >= 0 ? ::waitid(P_PIDFD, id_t(c.pidfd), &info, WEXITED)
                     : ::waitid(P_PID, id_t(c.pid), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
}

bool reapIfEnded(const Child& c) { return reapChildIfEnded(c.pid, c.pidfd); }

void reapEndedLocked(std::vector<Child>& children) {
  std::erase_if(children, [](const Child& c) {
    if (!reapIfEnded(c)) return false;
    forget(c);
    return true;
  });
}

}  // namespace

bool reapChildIfEnded(int pid, int pidfd) {
  siginfo_t info{};
  int r;
  do {
    r = pidfd >= 0 ? ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED | WNOHANG)
                   : ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD: the host reaped it itself; it is no longer ours to wait for.
  return r < 0 ? errno == ECHILD : info.si_pid != 0;
}

void keepForReaping(int pid, int pidfd) {
  if (pid <= 0) return;
  Child c{pid, pidfd};
  if (reapIfEnded(c)) {
    forget(c);
    return;
  }
  std::lock_guard<std::mutex> guard(kept().lock);
  kept().children.push_back(c);
}

void reapEnded() {
  std::lock_guard<std::mutex> guard(kept().lock);
  reapEndedLocked(kept().children);
}

void reapAll(int waitMilliseconds) {
  std::lock_guard<std::mutex> guard(kept().lock);
  std::vector<Child>& children = kept().children;
  for (int waited = 0;; waited += 10) {
    reapEndedLocked(children);
    if (children.empty() || waited >= waitMilliseconds) break;
    pause10ms();
  }
  // Only a child still ours and unreaped is killed: through its descriptor when there is one,
  // which cannot reach another process; otherwise just after asking for it.
  for (const Child& c : children) {
    const State state = stateOf(c);
    if (state == State::Running) {
      if (c.pidfd >= 0) ::pidfd_send_signal(c.pidfd, SIGKILL, nullptr, 0);
      else ::kill(c.pid, SIGKILL);
    }
    if (state != State::NotOurs) waitForEnd(c);
    forget(c);
  }
  children.clear();
}

size_t keptChildren() {
  std::lock_guard<std::mutex> guard(kept().lock);
  return kept().children.size();
}

}  // namespace engine
