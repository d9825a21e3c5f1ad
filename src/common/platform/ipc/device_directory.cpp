/*
 * Works out the device folder from the environment, checks who owns it and who may write to it,
 * and maps friendly names to socket paths inside it. Nothing is cached: each call reads the
 * environment again, so a changed variable counts from the next call on. Listing refuses the
 * folder before opening it and passes each entry through the same name rules as a path lookup.
 * Creating the folder ends with the same ownership check.
 */
#include "common/platform/ipc/device_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace engine {

namespace {

std::string fallbackRoot() { return "/tmp/tovek-" + std::to_string(geteuid()); }

// An empty variable counts as unset, exactly as in deviceDirectory; the two tests must change
// together or the wrong parent gets checked.
bool usingFallback() {
  const char* dir = std::getenv("TOVEK_DEVICE_DIR");
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return (dir == nullptr || *dir == '\0') && (run == nullptr || *run == '\0');
}

// A missing folder is no refusal: it is reported as missing where it matters.
bool trustedFolder(const std::string& path, std::string& reason) {
  struct stat st {};
  // lstat judges a symbolic link as itself, so a link to a good folder still fails the folder test
  // below.
  if (lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) {
    reason = path + " is not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    reason = path + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
             std::to_string(geteuid()) + ")";
    return false;
  }
  // Mode 0755 passes; 0775 fails on the group's write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = path + " may be written by other users";
    return false;
  }
  return true;
}

}  // namespace

std::string deviceDirectory() {
  if (const char* dir = std::getenv("TOVEK_DEVICE_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0')
    return std::string(run) + "/tovek/devices";
  return fallbackRoot() + "/devices";
}

bool deviceDirectoryTrusted(std::string& reason) {
  // Under the shared /tmp anyone may have made the parent first.
  if (usingFallback() && !trustedFolder(fallbackRoot(), reason)) return false;
  return trustedFolder(deviceDirectory(), reason);
}

std::string devicePathFor(const std::string& friendlyName) {
  if (friendlyName.empty() || friendlyName == "." || friendlyName == ".." ||
      friendlyName.find('/') != std::string::npos || friendlyName.find('\0') != std::string::npos)
    return {};
  std::string path = deviceDirectory() + "/" + friendlyName;
  // The size must stay below the array's, since the terminating zero needs a byte too: an array of
  // 108 takes paths up to 107.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

DeviceListStatus listDevices(std::vector<DeviceEntry>& out, std::string* refusal) {
  out.clear();
  std::string reason;
  if (!deviceDirectoryTrusted(reason)) {
    if (refusal != nullptr) *refusal = reason;
    return DeviceListStatus::NoDirectory;
  }
  std::string dir = deviceDirectory();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return DeviceListStatus::NoDirectory;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    std::string path = devicePathFor(name);
    // "." and ".." come back empty here, as does a name whose full path is too long to connect to.
    if (path.empty()) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
    out.push_back({std::move(name), std::move(path)});
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DeviceEntry& a, const DeviceEntry& b) { return a.friendlyName < b.friendlyName; });
  return out.empty() ? DeviceListStatus::EmptyCategory : DeviceListStatus::Listed;
}

bool makeDeviceDirectory(std::string* reason) {
  std::string dir = deviceDirectory();
  std::string why;
  // Makes one level per slash: "/a/b" gives "/a" at pos 2 and "/a/b" at pos 4. Starting at 1 skips
  // the leading slash, which would give an empty part.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      why = part + ": " + std::strerror(errno);
      break;
    }
  }
  struct stat st {};
  // EEXIST above also covers a plain file of that name, so the end result is looked at once more.
  if (why.empty() && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) why = dir + " is not a folder";
  // The returned bool can be dropped: a refusal leaves its text in why, and an empty why is what
  // means success.
  if (why.empty()) deviceDirectoryTrusted(why);
  if (reason != nullptr) *reason = why;
  return why.empty();
}

}  // namespace engine
