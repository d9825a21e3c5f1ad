/*
 * Lets several processes share one small memory object, set up by whichever of them creates it. An
 * exclusive shm_open picks the creator, which sizes, maps and initialises the object and then
 * stores a marker in its first word; the others wait for the size, map it and wait for the marker.
 * closeSyncObject ends a mapping only; the name stays until removeSyncObject.
 */
#include "common/platform/ipc/shm_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/platform/ipc/ipc_name.h"

namespace engine::ipc_detail {

namespace {

// The first word of every sync object; written last by the creator.
constexpr uint32_t kPublished = 0x544F5645;  // "TOVE"
constexpr int kPublishWaitMs = 1000;

std::atomic<uint32_t>& publishWord(void* mapping) { return *static_cast<std::atomic<uint32_t>*>(mapping); }

void sleepBriefly() {
  timespec ts{0, 1'000'000};
  nanosleep(&ts, nullptr);
}

}  // namespace

void realtimeDeadline(unsigned timeoutMs, timespec* out) {
  clock_gettime(CLOCK_REALTIME, out);
  // At 10.7 s with timeoutMs 1500 this gives 11 s and 1,200,000,000 ns, carried to 12.2 s. Both
  // nanosecond parts are below one second, so one carry is enough.
  out->tv_sec += timeoutMs / 1000;
  out->tv_nsec += long(timeoutMs % 1000) * 1'000'000L;
  if (out->tv_nsec >= 1'000'000'000L) {
    out->tv_sec += 1;
    out->tv_nsec -= 1'000'000'000L;
  }
}

void* openSyncObject(std::string_view name, size_t size, void (*initialise)(void*), bool* madeHere) {
  if (madeHere != nullptr) *madeHere = false;
  auto posixName = posixObjectName(name);
  if (!posixName) return nullptr;
  bool created = false;
  int fd = shm_open(posixName->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
    if (ftruncate(fd, off_t(size)) != 0) {
      close(fd);
      // Without this, later openers would find an object that never reaches its size.
      shm_unlink(posixName->c_str());
      return nullptr;
    }
  } else {
    if (errno != EEXIST) return nullptr;
    fd = shm_open(posixName->c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // The creator may still be sizing it.
    struct stat st {};
    int waited = 0;
    for (;;) {
      if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
      }
      // Touching a mapping beyond the object's end raises SIGBUS, so the size must be there first.
      if (size_t(st.st_size) >= size) break;
      if (++waited > kPublishWaitMs) {
        close(fd);
        return nullptr;
      }
      sleepBriefly();
    }
  }
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) {
    if (created) shm_unlink(posixName->c_str());
    return nullptr;
  }
  if (created) {
    initialise(mapping);
    // The release store pairs with the acquire load below: whoever sees the marker also sees what
    // initialise wrote.
    publishWord(mapping).store(kPublished, std::memory_order_release);
    if (madeHere != nullptr) *madeHere = true;
    return mapping;
  }
  // A newly sized object reads as zeros, so the marker is absent until the creator stores it.
  for (int waited = 0; publishWord(mapping).load(std::memory_order_acquire) != kPublished; ++waited) {
    if (waited > kPublishWaitMs) {
      munmap(mapping, size);
      return nullptr;
    }
    sleepBriefly();
  }
  return mapping;
}

void closeSyncObject(void* mapping, size_t size) {
  if (mapping != nullptr) munmap(mapping, size);
}

bool removeSyncObject(std::string_view name) {
  auto posixName = posixObjectName(name);
  if (!posixName) return false;
  return shm_unlink(posixName->c_str()) == 0 || errno == ENOENT;
}

}  // namespace engine::ipc_detail
