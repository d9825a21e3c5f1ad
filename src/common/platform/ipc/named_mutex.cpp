/*
 * Keeps a robust, process-shared pthread mutex in a named shared memory object. open maps it, with
 * initialiseMutex as the set-up step, and lock and unlock then work on it directly; while the
 * object is not open, lock gives false and unlock does nothing.
 */
#include "common/platform/ipc/named_mutex.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/platform/ipc/shm_object.h"

namespace engine {

struct NamedMutexShared {
  std::atomic<uint32_t> published;  // first word, see shm_object
  pthread_mutex_t mutex;
};

namespace {

void initialiseMutex(void* mapping) {
  auto* shared = static_cast<NamedMutexShared*>(mapping);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Robust, so that a holder's death is reported to the next locker as EOWNERDEAD; without it,
  // later lockers would only time out.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&shared->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::open(std::string_view name) {
  close();
  shared_ = static_cast<NamedMutexShared*>(
      ipc_detail::openSyncObject(name, sizeof(NamedMutexShared), initialiseMutex, &created_));
  return shared_ != nullptr;
}

void NamedMutex::close() {
  ipc_detail::closeSyncObject(shared_, sizeof(NamedMutexShared));
  shared_ = nullptr;
  created_ = false;
}

bool NamedMutex::lock(unsigned timeoutMs) {
  if (shared_ == nullptr) return false;
  timespec deadline{};
  ipc_detail::realtimeDeadline(timeoutMs, &deadline);
  int rc = pthread_mutex_timedlock(&shared_->mutex, &deadline);
  if (rc == EOWNERDEAD) {
    // The previous holder died inside its short critical section; what it guarded is a few
    // plain words, so taking the lock over is safe.
    pthread_mutex_consistent(&shared_->mutex);
    return true;
  }
  // A time-out and a real error both end up as false; the caller then does not hold the mutex.
  return rc == 0;
}

void NamedMutex::unlock() {
  // Must run on the thread whose lock returned true, as a robust mutex refuses an unlock from
  // another thread.
  if (shared_ != nullptr) pthread_mutex_unlock(&shared_->mutex);
}

bool NamedMutex::remove(std::string_view name) { return ipc_detail::removeSyncObject(name); }

}  // namespace engine
