#include "common/platform/ipc/device_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace engine {

std::string deviceDirectory() {
  if (const char* dir = std::getenv("TOVEK_DEVICE_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0')
    return std::string(run) + "/tovek/devices";
  return "/tmp/tovek-" + std::to_string(geteuid()) + "/devices";
}

std::string devicePathFor(const std::string& friendlyName) {
  if (friendlyName.empty() || friendlyName == "." || friendlyName == ".." ||
      friendlyName.find('/') != std::string::npos || friendlyName.find('\0') != std::string::npos)
    return {};
  std::string path = deviceDirectory() + "/" + friendlyName;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

DeviceListStatus listDevices(std::vector<DeviceEntry>& out) {
  out.clear();
  std::string dir = deviceDirectory();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return DeviceListStatus::NoDirectory;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    std::string path = devicePathFor(name);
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

bool makeDeviceDirectory() {
  std::string dir = deviceDirectory();
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace engine
