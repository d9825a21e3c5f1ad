/*
 * Watches for added and removed IPv4 and IPv6 addresses through a non-blocking netlink socket.
 * Messages queue in the socket: signalled only polls and stays true until reset drains them, and
 * their content is not parsed.
 */
#include "common/platform/net/address_change_source.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace engine {

std::unique_ptr<AddressChangeSource> AddressChangeSource::create() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<AddressChangeSource>(new AddressChangeSource(fd));
}

AddressChangeSource::~AddressChangeSource() { close(fd_); }

bool AddressChangeSource::signalled() {
  pollfd p{fd_, POLLIN, 0};
  // An overrun (POLLERR, ENOBUFS) means changes were lost: that is a change too.
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR));
}

void AddressChangeSource::reset() {
  alignas(nlmsghdr) char buffer[8192];
  // ENOBUFS only reports lost messages; others may still be queued, so draining goes on. A change
  // that arrives meanwhile is dropped too, so read the addresses after the reset, not before.
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    break;  // drained (EAGAIN), or the socket failed
  }
}

}  // namespace engine
