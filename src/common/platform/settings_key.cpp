/*
 * Keeps each setting as a small file in the user's settings folder. open() settles the folder
 * once; the other methods check the name, join it to the folder and open the file anew on each
 * call, so no descriptor outlives a call. A write builds a temporary file and renames it over the
 * old value, so a reader finds either the old value or the new one, whole.
 */
#include "common/platform/settings_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"

namespace engine {

namespace {

// File layout: u32 little-endian type, then the data (strings without their terminating zero).
constexpr size_t kTypeSize = 4;
// Counts the type as well, so the longest string that can be read back has 65,532 bytes.
constexpr off_t kMaxValueFile = 64 * 1024;

// The name becomes part of a path: without '/' or '.' it cannot leave the folder or match a
// temporary file.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// A variable that is set but empty counts as unset. TOVEK_SETTINGS_DIR is used as it stands, the
// others get a subfolder.
std::optional<std::string> folderPath() {
  if (const char* dir = std::getenv("TOVEK_SETTINGS_DIR"); dir && *dir) return std::string(dir);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::string(xdg) + "/tovek/webcam";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.config/tovek/webcam";
  return std::nullopt;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; folders this makes get mode 0700.
bool makeFolders(const std::string& path) {
  if (isDirectory(path)) return true;
  // Starts at 1 so that a leading '/' is not taken for a folder. For /a/b it makes /a at position
  // 2 and /a/b at position 4.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what a plain file in the way gives, so the result is checked once more.
  return isDirectory(path);
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // write() may take fewer bytes than asked; the loop goes on from where it stopped.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

std::optional<SettingsKey> SettingsKey::open(bool create) {
  auto path = folderPath();
  if (!path) return std::nullopt;
  if (create ? !makeFolders(*path) : !isDirectory(*path)) return std::nullopt;
  return SettingsKey(*path);
}

SettingsKey::ReadResult SettingsKey::readString(std::string_view name, char* buffer,
                                                size_t capacity) const {
  if (!validName(name)) return ReadResult::Failed;
  std::string path = folder_ + "/" + std::string(name);
  // O_NOFOLLOW makes a symbolic link in the value's place fail to open, which reads as Failed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st{};
  ReadResult result = ReadResult::Failed;
  uint8_t type[kTypeSize];
  // The lower bound on the size keeps the subtraction below from wrapping around.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(kTypeSize) &&
      st.st_size <= kMaxValueFile && ::pread(fd, type, kTypeSize, 0) == ssize_t(kTypeSize)) {
    size_t dataSize = size_t(st.st_size) - kTypeSize;
    // The type is judged before the size, so a large binary value gives OtherType, not TooLarge. A
    // five-byte string makes a nine-byte file and needs a capacity of 6.
    if (loadU32(type) != uint32_t(ValueType::String)) {
      result = ReadResult::OtherType;
    } else if (buffer == nullptr || dataSize + 1 > capacity) {
      result = ReadResult::TooLarge;
    } else if (::pread(fd, buffer, dataSize, kTypeSize) == ssize_t(dataSize)) {
      buffer[dataSize] = '\0';
      result = ReadResult::Ok;
    }
  }
  ::close(fd);
  return result;
}

bool SettingsKey::writeString(std::string_view name, std::string_view value) const {
  return writeValue(name, ValueType::String,
                    {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

bool SettingsKey::writeValue(std::string_view name, ValueType type,
                             std::span<const uint8_t> data) const {
  if (!validName(name)) return false;
  std::string path = folder_ + "/" + std::string(name);
  // Made in the same folder because rename() cannot cross file systems.
  std::string temp = folder_ + "/." + std::string(name) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  uint8_t head[kTypeSize];
  storeU32(head, uint32_t(type));
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, head, kTypeSize) &&
            writeAll(fd, data.data(), data.size());
  // close() stands first so that it runs even after a failed write; its own error fails the write
  // too.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  // On failure the old value is left as it was and only the temporary file goes.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool SettingsKey::deleteValue(std::string_view name) const {
  if (!validName(name)) return false;
  std::string path = folder_ + "/" + std::string(name);
  // False also when there was no such value.
  return ::unlink(path.c_str()) == 0;
}

}  // namespace engine
