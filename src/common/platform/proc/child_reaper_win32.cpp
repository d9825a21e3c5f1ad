/*
 * Holds a process handle of its own for each kept child, in one list guarded by keptLock.
 * reapEnded() closes the handles of those that have ended, and reapAll() takes the whole list and
 * ends what is left.
 */
#include "common/platform/proc/child_reaper.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace engine {
namespace {

std::mutex keptLock;
std::vector<HANDLE> kept;  // processes, opened while their starter still held them

bool ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

// Called while the ChildProcess still holds its own handle, so the id names that child.
void keepForReaping(int pid, int) {
  // SYNCHRONIZE is needed for the waits, PROCESS_TERMINATE for reapAll().
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (process == nullptr) return;
  std::lock_guard<std::mutex> guard(keptLock);
  kept.push_back(process);
}

void reapEnded() {
  std::lock_guard<std::mutex> guard(keptLock);
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [](HANDLE p) {
                              if (!ended(p)) return false;
                              CloseHandle(p);
                              return true;
                            }),
             kept.end());
}

void reapAll(int waitMilliseconds) {
  std::vector<HANDLE> all;
  {
    std::lock_guard<std::mutex> guard(keptLock);
    // Taking the list out lets the waits below run without holding the lock.
    all.swap(kept);
  }
  DWORD start = GetTickCount();
  for (HANDLE p : all) {
    DWORD spent = GetTickCount() - start;
    // All children share one time budget: of 500 ms with 200 spent, the next may take 300. The
    // unsigned difference stays right when the tick count wraps.
    DWORD left = waitMilliseconds > 0 && spent < DWORD(waitMilliseconds) ? DWORD(waitMilliseconds) - spent : 0;
    if (WaitForSingleObject(p, left) != WAIT_OBJECT_0) {
      TerminateProcess(p, 1);
      // TerminateProcess returns before the process is gone, hence a second, bounded wait.
      WaitForSingleObject(p, 1000);
    }
    CloseHandle(p);
  }
}

size_t keptChildren() {
  std::lock_guard<std::mutex> guard(keptLock);
  return kept.size();
}

}  // namespace engine
