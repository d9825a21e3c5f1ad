#pragma once
// Stream and datagram sockets on either platform: the BSD socket calls themselves are shared,
// while opening, closing, non-blocking mode, waiting and error codes differ and live here.
// Socket handles are ints: -1 is "none" (on 32-bit Windows a SOCKET fits an int).

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

namespace engine::net {

// The socket library is ready while at least one holder lives (a counted start and stop).
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// Not inherited by child processes. -1 on failure.
int openSocket(int family, int type, int protocol);
void closeSocket(int fd);
bool setNonBlocking(int fd);
// Send and receive calls give up after this long.
bool setTimeouts(int fd, int milliseconds);
bool setOption(int fd, int level, int name, const void* value, size_t length);

// One datagram; a datagram longer than capacity gives a length above capacity. -1 on failure.
long receiveDatagram(int fd, void* buffer, size_t capacity, sockaddr* from, socklen_t* fromLength);

// Waits up to timeoutMs for any of events (POLLIN, POLLOUT); >0 ready (revents filled),
// 0 timed out, <0 failed (interrupted waits count as timed out).
int waitSocket(int fd, short events, int timeoutMs, short* revents);

// Never raises a signal on a closed peer.
long sendSome(int fd, const void* data, size_t length);
long receiveSome(int fd, void* data, size_t length);

// The error of the last failed socket call, and what it means.
int lastSocketError();
bool errorIsInterrupted(int error);
bool errorWouldBlock(int error);      // try again later
bool errorConnectPending(int error);  // a non-blocking connect is under way

}  // namespace engine::net
