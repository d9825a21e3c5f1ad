#include "common/platform/ipc/shared_section.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/platform/ipc/ipc_name.h"

namespace engine {

namespace {

// Mappings watched for bus errors. The handler reads the table without locks: an entry is
// published by storing its base last and withdrawn by clearing its base first.
struct Guarded {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> bytes{0};
  std::atomic<int> lost{0};
};
constexpr int kGuardedCount = 32;
Guarded guarded[kGuardedCount];
std::mutex guardedLock;  // serialises claiming and releasing entries
struct sigaction previousBusAction;

bool replaceWithPrivate(uintptr_t base, size_t bytes) {
  void* p = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return p != MAP_FAILED;
}

void onBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Guarded& g : guarded) {
    uintptr_t base = g.base.load(std::memory_order_acquire);
    size_t bytes = g.bytes.load(std::memory_order_relaxed);
    if (base == 0 || address < base || address - base >= bytes) continue;
    // The faulting access is repeated on return and now lands in private memory.
    if (replaceWithPrivate(base, bytes)) {
      g.lost.store(1, std::memory_order_release);
      errno = savedErrno;
      return;
    }
  }
  // Not ours: behave as if we had never been here.
  if (previousBusAction.sa_flags & SA_SIGINFO) {
    if (previousBusAction.sa_sigaction != nullptr) previousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  // An ignored SIGBUS is ignored only when someone sent it; a fault returned from would repeat
  // forever, so it takes the default action, as the kernel gives it without this handler.
  const bool sent = info->si_code <= 0;
  if (previousBusAction.sa_handler == SIG_IGN && sent) return;
  if (previousBusAction.sa_handler == SIG_DFL || previousBusAction.sa_handler == SIG_IGN) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
    raise(SIGBUS);  // delivered with the default action when the handler returns
    return;
  }
  previousBusAction.sa_handler(signal);
}

void installBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusAction);
  });
}

int claimGuard(uint8_t* base, size_t bytes) {
  installBusHandler();
  std::lock_guard<std::mutex> hold(guardedLock);
  for (int i = 0; i < kGuardedCount; ++i) {
    Guarded& g = guarded[i];
    if (g.base.load(std::memory_order_relaxed) != 0) continue;
    g.bytes.store(bytes, std::memory_order_relaxed);
    g.lost.store(0, std::memory_order_relaxed);
    g.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return i;
  }
  return -1;  // more sections than entries: still usable, only unguarded
}

void releaseGuard(int index) {
  if (index < 0) return;
  std::lock_guard<std::mutex> hold(guardedLock);
  guarded[index].base.store(0, std::memory_order_release);
}

unsigned long long inodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

bool ownedAndBigEnough(int fd, size_t size) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_uid == geteuid() && size_t(st.st_size) >= size;
}

}  // namespace

SharedSection::~SharedSection() { close(); }

bool SharedSection::open(std::string_view name, size_t size) { return openImpl(name, size, true, false); }

bool SharedSection::openExisting(std::string_view name, size_t size) { return openImpl(name, size, false, false); }

bool SharedSection::openWhole(std::string_view name, size_t size) { return openImpl(name, size, true, true); }

bool SharedSection::openImpl(std::string_view name, size_t size, bool mayCreate, bool growSmaller) {
  close();
  auto posixName = posixObjectName(name);
  if (!posixName || posixName->size() >= sizeof posixName_ || size == 0) return false;
  const char* path = posixName->c_str();

  bool created = false;
  int fd = -1;
  if (mayCreate) {
    fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) created = true;
  }
  if (fd < 0) {
    if (mayCreate && errno != EEXIST) return false;
    fd = shm_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return false;
  }

  auto fail = [&] {
    ::close(fd);
    if (created) shm_unlink(path);
    return false;
  };
  if (created) {
    if (ftruncate(fd, off_t(size)) != 0) return fail();
  } else if (growSmaller && ownedAndBigEnough(fd, 0) && !ownedAndBigEnough(fd, size)) {
    if (ftruncate(fd, off_t(size)) != 0) return fail();
  } else if (!ownedAndBigEnough(fd, size)) {
    // Someone else's object: it must be ours by owner and already big enough.
    return fail();
  }
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return fail();

  data_ = static_cast<uint8_t*>(mapping);
  size_ = size;
  fd_ = fd;
  created_ = created;
  keepName_ = false;
  inode_ = inodeOf(fd);
  std::memcpy(posixName_, path, posixName->size() + 1);
  guardIndex_ = claimGuard(data_, size_);
  return true;
}

void SharedSection::close() {
  if (data_ == nullptr) return;
  releaseGuard(guardIndex_);
  guardIndex_ = -1;
  munmap(data_, size_);
  ::close(fd_);
  fd_ = -1;
  if (created_ && !keepName_) shm_unlink(posixName_);
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  posixName_[0] = '\0';
}

bool SharedSection::lost() const {
  if (data_ == nullptr) return false;
  if (guardIndex_ >= 0 && guarded[guardIndex_].lost.load(std::memory_order_acquire) != 0) return true;
  return fd_ < 0;
}

void SharedSection::abandon() {
  if (data_ == nullptr) return;
  replaceWithPrivate(reinterpret_cast<uintptr_t>(data_), size_);
  if (guardIndex_ >= 0) guarded[guardIndex_].lost.store(1, std::memory_order_release);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SharedSection::check() {
  if (data_ == nullptr || lost()) return data_ != nullptr && !lost();
  struct stat st {};
  if (fstat(fd_, &st) != 0 || size_t(st.st_size) < size_ || st.st_nlink == 0) {
    abandon();
    return false;
  }
  return true;
}

bool SharedSection::reattach() {
  if (data_ == nullptr) return false;
  if (!lost()) return true;
  return mapAgain(false);
}

bool SharedSection::restore() {
  if (data_ == nullptr) return false;
  if (!lost()) return true;
  return mapAgain(true);
}

bool SharedSection::mapAgain(bool keeper) {
  bool created = false;
  int fd = -1;
  if (keeper) {
    fd = shm_open(posixName_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) fd = shm_open(posixName_, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only an object of ours is grown back, never one of another user.
  const bool grow = keeper && ownedAndBigEnough(fd, 0) && !ownedAndBigEnough(fd, size_);
  if ((grow || created) && ftruncate(fd, off_t(size_)) != 0) {
    ::close(fd);
    if (created) shm_unlink(posixName_);
    return false;
  }
  if (!ownedAndBigEnough(fd, size_) ||
      mmap(data_, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
    ::close(fd);
    if (created) shm_unlink(posixName_);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  if (guardIndex_ >= 0) guarded[guardIndex_].lost.store(0, std::memory_order_release);
  // An object made here is ours to remove; another one found under the name is not (ours was
  // removed by whoever took its name). The very one we had, shrunk and grown back, stays ours.
  const unsigned long long inode = inodeOf(fd);
  if (created) created_ = true;
  else if (inode != inode_) created_ = false;
  inode_ = inode;
  return true;
}

bool SharedSection::remove(std::string_view name) {
  auto posixName = posixObjectName(name);
  if (!posixName) return false;
  return shm_unlink(posixName->c_str()) == 0 || errno == ENOENT;
}

}  // namespace engine
