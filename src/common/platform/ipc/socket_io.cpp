/*
 * Moves whole buffers over a socket although one system call may handle only part of them. The
 * transfer calls never block (MSG_DONTWAIT); when the socket is not ready, waitFor polls with the
 * step timeout, so the limit holds for each wait and not for the whole transfer. Errno values pass
 * straight up to the caller.
 */
#include "common/platform/ipc/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>

namespace engine::ipc_detail {

namespace {

int waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, timeoutMs);
    // An error or hang-up counts as ready too; the next sendmsg or recv reports it.
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int sendAll(int fd, const void* a, size_t aLength, const void* b, size_t bLength, int stepTimeoutMs) {
  iovec parts[2] = {{const_cast<void*>(a), aLength}, {const_cast<void*>(b), bLength}};
  int first = 0;
  while (first < 2) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = size_t(2 - first);
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (int rc = waitFor(fd, POLLOUT, stepTimeoutMs)) return rc;
      continue;
    }
    // With parts of 4 and 10 bytes, n = 6 uses up the first and leaves 2, so the next round starts
    // at offset 2 of the second with 8 bytes to go.
    size_t left = size_t(n);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return 0;
}

int receiveAll(int fd, void* data, size_t length, int stepTimeoutMs) {
  auto* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= size_t(n);
      continue;
    }
    // The peer closed before length bytes came; those already received stay in data.
    if (n == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (int rc = waitFor(fd, POLLIN, stepTimeoutMs)) return rc;
  }
  return 0;
}

int discard(int fd, size_t length, int stepTimeoutMs) {
  char sink[4096];
  while (length > 0) {
    // 10000 bytes go in steps of 4096, 4096 and 1808.
    size_t step = length < sizeof sink ? length : sizeof sink;
    if (int rc = receiveAll(fd, sink, step, stepTimeoutMs)) return rc;
    length -= step;
  }
  return 0;
}

long long peerUid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return -1;
  return (long long)peer.uid;
}

}  // namespace engine::ipc_detail
