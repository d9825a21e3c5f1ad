#include "common/platform/ipc/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/ipc/ipc_name.h"

namespace engine {

SharedSection::~SharedSection() { close(); }

bool SharedSection::open(std::string_view name, size_t size) { return openImpl(name, size, true); }

bool SharedSection::openExisting(std::string_view name, size_t size) { return openImpl(name, size, false); }

bool SharedSection::openImpl(std::string_view name, size_t size, bool mayCreate) {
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
  } else {
    // Someone else's object: it must be ours by owner and already big enough.
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || size_t(st.st_size) < size) return fail();
  }
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return fail();
  ::close(fd);

  data_ = static_cast<uint8_t*>(mapping);
  size_ = size;
  created_ = created;
  keepName_ = false;
  std::memcpy(posixName_, path, posixName->size() + 1);
  return true;
}

void SharedSection::close() {
  if (data_ == nullptr) return;
  munmap(data_, size_);
  if (created_ && !keepName_) shm_unlink(posixName_);
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  posixName_[0] = '\0';
}

bool SharedSection::remove(std::string_view name) {
  auto posixName = posixObjectName(name);
  if (!posixName) return false;
  return shm_unlink(posixName->c_str()) == 0 || errno == ENOENT;
}

}  // namespace engine
