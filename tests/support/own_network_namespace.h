#pragma once
// Moves the calling thread, and every thread it starts afterwards, into a fresh network
// namespace with only its loopback, up. Tests that must listen on a fixed port (a phone's info
// port is always 4697) do so there, where nothing else on the machine can hold or reach it.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace engine::test {

inline bool enterOwnNetworkNamespace(std::string& whyNot) {
  if (::unshare(CLONE_NEWNET) != 0) {
    whyNot = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = short(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!up) whyNot = std::string("cannot bring the namespace's loopback up: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return up;
}

}  // namespace engine::test
