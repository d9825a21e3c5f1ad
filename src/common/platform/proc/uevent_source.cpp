/*
 * Receives the kernel's device announcements on a non-blocking netlink socket. create() opens the
 * socket and joins the kernel's group; next() then takes one message at a time, drops those that
 * are cut short or come from another sender, and lets classifyUevent() judge the rest until one
 * concerns a USB device or the queue is empty.
 */
#include "common/platform/proc/uevent_source.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace engine {

namespace {

constexpr unsigned kKernelGroup = 1;  // announcements straight from the kernel, not from udev
constexpr size_t kMessageCapacity = 8192;

}  // namespace

UeventSource::Event classifyUevent(const char* data, size_t length) {
  std::string_view action, subsystem, devtype;
  size_t at = 0;
  // Walks the NUL-ended fields; the leading action@path matches no prefix and is passed over. A
  // last field without its NUL ends at length.
  while (at < length) {
    size_t end = at;
    while (end < length && data[end] != '\0') ++end;
    std::string_view field(data + at, end - at);
    if (field.starts_with("ACTION=")) action = field.substr(7);
    else if (field.starts_with("SUBSYSTEM=")) subsystem = field.substr(10);
    else if (field.starts_with("DEVTYPE=")) devtype = field.substr(8);
    at = end + 1;
  }
  // A USB device's interfaces are announced as well, with another DEVTYPE; counting only
  // usb_device gives one event for each plug.
  if (subsystem != "usb" || devtype != "usb_device") return UeventSource::Event::None;
  if (action == "add") return UeventSource::Event::Arrival;
  if (action == "remove") return UeventSource::Event::Removal;
  return UeventSource::Event::None;
}

// Linux tells no process of a logoff ahead of time.
bool systemSessionEnding() { return false; }

std::unique_ptr<UeventSource> UeventSource::create() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelGroup;
  // The port id is left 0, so the kernel assigns one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<UeventSource>(new UeventSource(fd));
}

UeventSource::~UeventSource() { ::close(fd_); }

UeventSource::Event UeventSource::next() {
  char buffer[kMessageCapacity];
  for (;;) {
    sockaddr_nl sender{};
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &message, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) continue;  // announcements were lost; the rest still count
      // An empty queue ends here too, as EAGAIN, because the socket does not block.
      return UeventSource::Event::None;
    }
    // Only the kernel (port 0) speaks for devices; anything else could be forged.
    if (message.msg_namelen < sizeof sender || sender.nl_pid != 0) continue;
    // A message cut short may lack the very fields that classifyUevent() needs.
    if (message.msg_flags & MSG_TRUNC) continue;
    Event e = classifyUevent(buffer, size_t(n));
    if (e != Event::None) return e;
  }
}

}  // namespace engine
