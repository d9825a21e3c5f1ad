/*
 * Opens listening sockets, moves whole messages over blocking TCP sockets and formats peer
 * addresses as text. The send and receive helpers loop over partial transfers, so a caller sees
 * either every byte done or false; after false, part of the message may already have passed. They
 * neither lock nor close the descriptor, which stays the caller's business.
 */
#include "sim_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "event_log.h"

namespace engine::sim {

int listenTcp(const std::string& address, int port, int& boundPort) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    logLine("error bind %s: %s", address.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted simulator bind again while old connections on the port are still in
  // TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
    logLine("error listen %s port %d: %s", address.c_str(), port, std::strerror(errno));
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the kernel picks the port, so the real number is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

bool sendAll(int fd, iovec* pieces, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = size_t(count);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t sent = size_t(n);
    // Steps over finished pieces, then trims the one cut short: with pieces of 8 and 1000 bytes
    // and 300 sent, the second goes on at byte 292 with 708 left. This changes the caller's iovec
    // array.
    while (count > 0 && sent >= pieces->iov_len) {
      sent -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + sent;
      pieces->iov_len -= sent;
    }
  }
  return true;
}

bool sendAll(int fd, const void* data, size_t length) {
  iovec piece{const_cast<void*>(data), length};
  return sendAll(fd, &piece, 1);
}

bool recvAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed, so a message cut off part way also fails.
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

std::string peerText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (address.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    std::string text = "[";  // appending avoids a GCC 12 -Wrestrict false positive on "[" + string
    text += host;
    return text + "]:" + std::to_string(port);
  }
  return "?";
}

}  // namespace engine::sim
