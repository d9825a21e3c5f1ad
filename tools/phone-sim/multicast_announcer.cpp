/*
 * Sends one prepared announcement datagram by IPv4 and IPv6 multicast from a background thread.
 * The constructor builds the datagram and starts the thread, whose loop resolves the interface
 * name, sends once per family and then waits about a second. Failures are logged and do not end
 * the loop, so a later round can succeed. The destructor clears an atomic flag and joins.
 */
#include "multicast_announcer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "event_log.h"

namespace engine::sim {
namespace {

constexpr uint16_t kAnnouncePort = 4698;
constexpr char kGroupV4[] = "239.255.188.58";
constexpr char kGroupV6[] = "ff02::2:d644";

// One datagram to the group of one family on the interface; logs the outcome.
void sendOnce(int family, unsigned index, const uint8_t* data, size_t size) {
  const char* name = family == AF_INET ? "v4" : "v6";
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logLine("error announcement %s socket: %s", name, std::strerror(errno));
    return;
  }
  // Holds the result of the first step that fails: if setsockopt fails, sendto is skipped, and the
  // log line below reports that errno.
  int rc;
  if (family == AF_INET) {
    ip_mreqn request{};
    request.imr_ifindex = int(index);
    rc = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnnouncePort);
    inet_pton(AF_INET, kGroupV4, &to.sin_addr);
    if (rc == 0) rc = int(sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  } else {
    int interfaceIndex = int(index);
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex, sizeof interfaceIndex);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kAnnouncePort);
    // The group is link-local (ff02::), so the address needs the interface index as its scope.
    to.sin6_scope_id = index;
    inet_pton(AF_INET6, kGroupV6, &to.sin6_addr);
    if (rc == 0) rc = int(sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  if (rc < 0)
    logLine("error announcement %s: %s", name, std::strerror(errno));
  else
    logLine("send announcement %s", name);
  close(fd);
}

}  // namespace

MulticastAnnouncer::MulticastAnnouncer(std::string interfaceName, const Identity& who, bool once)
    : interfaceName_(std::move(interfaceName)), datagram_(buildAnnouncement(who)), once_(once) {
  // Started in the body, when the members that run() reads are already initialised.
  thread_ = std::thread([this] { run(); });
}

MulticastAnnouncer::~MulticastAnnouncer() {
  // The flag must be cleared before the join, or a repeating run() would never return. With
  // `once_` the thread may have ended already, but it still has to be joined.
  running_ = false;
  thread_.join();
}

void MulticastAnnouncer::run() {
  while (running_) {
    // Looked up each time: a test may create the interface after starting us.
    unsigned index = if_nametoindex(interfaceName_.c_str());
    if (index == 0) {
      logLine("error announcement interface %s: %s", interfaceName_.c_str(), std::strerror(errno));
    } else {
      sendOnce(AF_INET, index, datagram_.data(), datagram_.size());
      sendOnce(AF_INET6, index, datagram_.data(), datagram_.size());
    }
    // One attempt only, even if the interface was not found.
    if (once_) return;
    // Sleeps in ten slices of 100 ms so the destructor waits for about one slice, not a full
    // second.
    for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace engine::sim
