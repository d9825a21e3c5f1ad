/*
 * Holds a folder for one server through a non-blocking flock on a file inside it. The lock belongs
 * to the open descriptor, so fd_ is stored only once everything has succeeded, and closing it
 * gives the lock up.
 */
#include "common/platform/ipc/device_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace engine {

DeviceFolderLock::~DeviceFolderLock() { release(); }

bool DeviceFolderLock::take(const std::string& folder, long long& holder, std::string& reason) {
  release();
  holder = 0;
  const std::string path = folder + "/" + kFileName;
  // The file is never removed: removing it would let two servers lock two different files.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    reason = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Looks at the opened file rather than the path, so a later change at the path cannot alter the
  // answer.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    reason = path + " is not a file of this user";
    ::close(fd);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      char text[24] = {};
      // One byte stays zero to end the text: "4711\n" reads as 4711, and text without a leading
      // number gives 0.
      ssize_t n = pread(fd, text, sizeof text - 1, 0);
      if (n > 0) holder = std::strtoll(text, nullptr, 10);
      reason = "held by another process";
    } else {
      reason = path + ": " + std::strerror(error);
    }
    ::close(fd);
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptied first, or a shorter id would leave old digits: "99\n" over "12345\n" would read
  // "99\n45\n".
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    reason = path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void DeviceFolderLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace engine
