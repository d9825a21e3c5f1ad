/*
 * Maps the shared socket interface onto POSIX calls, where a socket is a file descriptor and needs
 * no library start. Failures come back as a negative value or false with the cause in errno, so
 * read lastSocketError before another call changes it.
 */
#include "common/platform/net/sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/time.h>

#include <cerrno>

namespace engine::net {

SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;

int openSocket(int family, int type, int protocol) {
  // Set at creation, so another thread cannot fork and exec before the flag is there.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setTimeouts(int fd, int milliseconds) {
  // 2500 ms gives 2 s and 500000 us; 0 means no limit.
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

bool setOption(int fd, int level, int name, const void* value, size_t length) {
  return ::setsockopt(fd, level, name, value, socklen_t(length)) == 0;
}

// With capacity 1500, a 2000-byte datagram fills 1500 bytes and returns 2000, which tells the
// caller that it was cut.
long receiveDatagram(int fd, void* buffer, size_t capacity, sockaddr* from, socklen_t* fromLength) {
  ssize_t n;
  do {
    // MSG_TRUNC gives the datagram's real length.
    n = ::recvfrom(fd, buffer, capacity, MSG_TRUNC, from, fromLength);
  } while (n < 0 && errno == EINTR);
  return long(n);
}

int waitSocket(int fd, short events, int timeoutMs, short* revents) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, timeoutMs);
  // May hold POLLERR or POLLHUP without their being asked for.
  if (revents != nullptr) *revents = r > 0 ? p.revents : 0;
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

long sendSome(int fd, const void* data, size_t length) {
  return long(::send(fd, data, length, MSG_NOSIGNAL));
}

long receiveSome(int fd, void* data, size_t length) { return long(::recv(fd, data, length, 0)); }

int lastSocketError() { return errno; }
bool errorIsInterrupted(int error) { return error == EINTR; }
bool errorWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
// An interrupted connect carries on in the background.
bool errorConnectPending(int error) { return error == EINPROGRESS || error == EINTR; }

}  // namespace engine::net
