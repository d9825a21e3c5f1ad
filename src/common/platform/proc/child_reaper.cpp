#include "common/platform/proc/child_reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace engine {

void reapInBackground(int pid) {
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to be had: one last look, then the child is left to the system.
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace engine
