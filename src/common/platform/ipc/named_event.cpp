/*
 * Keeps an event as a flag in shared memory, beside a process-shared mutex and condition variable
 * that put waiters to sleep and wake them. The flag alone decides the state: set raises it and
 * broadcasts, reset clears it, and wait reads it before, between and after its sleeps. On an
 * object that is not open, set and reset do nothing.
 */
#include "common/platform/ipc/named_event.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/platform/ipc/shm_object.h"

namespace engine {

struct NamedEventShared {
  std::atomic<uint32_t> published;  // first word, see shm_object
  std::atomic<uint32_t> flag;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

namespace {

// The internal lock is held for a few instructions; this bound only guards against a peer
// that is stopped while holding it.
constexpr unsigned kInternalLockMs = 1000;

// Handed to openSyncObject to prepare the object. Mutex and condition are both process-shared,
// since setter and waiter may be different processes.
void initialiseEvent(void* mapping) {
  auto* shared = static_cast<NamedEventShared*>(mapping);
  shared->flag.store(0, std::memory_order_relaxed);
  pthread_mutexattr_t mattr;
  pthread_mutexattr_init(&mattr);
  pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&shared->mutex, &mattr);
  pthread_mutexattr_destroy(&mattr);
  pthread_condattr_t cattr;
  pthread_condattr_init(&cattr);
  pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(&shared->cond, &cattr);
  pthread_condattr_destroy(&cattr);
}

bool lockUntil(NamedEventShared* shared, const timespec& deadline) {
  int rc = pthread_mutex_timedlock(&shared->mutex, &deadline);
  // The lock is already held here although its last owner died; unlocking it without marking it
  // consistent would make the mutex unusable for good.
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&shared->mutex);
    return true;
  }
  return rc == 0;
}

bool lockBriefly(NamedEventShared* shared) {
  timespec deadline{};
  ipc_detail::realtimeDeadline(kInternalLockMs, &deadline);
  return lockUntil(shared, deadline);
}

}  // namespace

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::open(std::string_view name) {
  close();
  shared_ = static_cast<NamedEventShared*>(
      ipc_detail::openSyncObject(name, sizeof(NamedEventShared), initialiseEvent, &created_));
  return shared_ != nullptr;
}

void NamedEvent::close() {
  ipc_detail::closeSyncObject(shared_, sizeof(NamedEventShared));
  shared_ = nullptr;
  created_ = false;
}

void NamedEvent::set() {
  if (shared_ == nullptr) return;
  if (!lockBriefly(shared_)) {
    // Waiters poll the flag at least at their deadline, so setting it still counts.
    shared_->flag.store(1, std::memory_order_release);
    return;
  }
  // Raised under the lock, so a waiter that has just read 0 is already asleep on the condition
  // when the broadcast comes and cannot miss it.
  shared_->flag.store(1, std::memory_order_release);
  pthread_cond_broadcast(&shared_->cond);
  pthread_mutex_unlock(&shared_->mutex);
}

void NamedEvent::reset() {
  if (shared_ == nullptr) return;
  shared_->flag.store(0, std::memory_order_release);
}

bool NamedEvent::isSet() const {
  return shared_ != nullptr && shared_->flag.load(std::memory_order_acquire) != 0;
}

bool NamedEvent::wait(unsigned timeoutMs) {
  if (shared_ == nullptr) return false;
  if (isSet()) return true;
  timespec deadline{};
  // One absolute deadline serves the lock and the sleeps: with 500 ms, a wake-up after 200 ms that
  // finds the flag still 0 leaves 300 ms.
  ipc_detail::realtimeDeadline(timeoutMs, &deadline);
  if (!lockUntil(shared_, deadline)) return isSet();
  while (shared_->flag.load(std::memory_order_acquire) == 0) {
    int rc = pthread_cond_timedwait(&shared_->cond, &shared_->mutex, &deadline);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&shared_->mutex);
    } else if (rc != 0) {
      break;  // time-out or failure
    }
  }
  // Read again after a time-out, so a set that came just then still counts.
  bool set = shared_->flag.load(std::memory_order_acquire) != 0;
  pthread_mutex_unlock(&shared_->mutex);
  return set;
}

bool NamedEvent::remove(std::string_view name) { return ipc_detail::removeSyncObject(name); }

}  // namespace engine
