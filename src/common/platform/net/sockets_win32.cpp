/*
 * Maps the shared socket interface onto Winsock, which has its own handles, error codes and
 * start-up call. SocketLibrary counts its holders: the first starts Winsock and the last stops it.
 * openSocket keeps a holder of its own until the process ends, so code that calls Winsock before
 * the first openSocket needs its own SocketLibrary.
 */
#include "common/platform/net/sockets.h"

#include <mutex>

namespace engine::net {

static_assert(sizeof(SOCKET) == sizeof(int), "socket handles ride in an int on 32-bit Windows");

namespace {
// Held across WSAStartup too, so a second holder cannot leave its constructor before that call has
// returned.
std::mutex startLock;
int holders = 0;
}  // namespace

SocketLibrary::SocketLibrary() {
  std::lock_guard<std::mutex> guard(startLock);
  if (holders++ == 0) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
}

SocketLibrary::~SocketLibrary() {
  std::lock_guard<std::mutex> guard(startLock);
  if (--holders == 0) WSACleanup();
}

int openSocket(int family, int type, int protocol) {
  // The first socket starts the library for the rest of the process.
  static SocketLibrary processHolder;
  // Sockets made by socket() are inheritable; WSA_FLAG_NO_HANDLE_INHERIT keeps them from adb.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  return int(s);
}

void closeSocket(int fd) {
  if (fd >= 0) ::closesocket(SOCKET(fd));
}

bool setNonBlocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(SOCKET(fd), FIONBIO, &on) == 0;
}

bool setTimeouts(int fd, int milliseconds) {
  // Winsock takes a DWORD of milliseconds, not a timeval.
  DWORD timeout = DWORD(milliseconds);
  const char* value = reinterpret_cast<const char*>(&timeout);
  return ::setsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVTIMEO, value, sizeof timeout) == 0 &&
         ::setsockopt(SOCKET(fd), SOL_SOCKET, SO_SNDTIMEO, value, sizeof timeout) == 0;
}

bool setOption(int fd, int level, int name, const void* value, size_t length) {
  return ::setsockopt(SOCKET(fd), level, name, static_cast<const char*>(value), int(length)) == 0;
}

long receiveDatagram(int fd, void* buffer, size_t capacity, sockaddr* from, socklen_t* fromLength) {
  int n = capacity > 0x7fffffff ? 0x7fffffff : int(capacity);
  // With capacity 1500, a 2000-byte datagram returns 1501: above capacity, but not its real
  // length.
  int got = ::recvfrom(SOCKET(fd), static_cast<char*>(buffer), n, 0, from, fromLength);
  // Windows drops the rest of an oversized datagram and says so.
  if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return long(n) + 1;
  return got;
}

int waitSocket(int fd, short events, int timeoutMs, short* revents) {
  WSAPOLLFD p{};
  p.fd = SOCKET(fd);
  // WSAPoll refuses flags its provider lacks (POLLPRI, the band flags): ask for normal data only.
  p.events = short(((events & POLLIN) ? POLLRDNORM : 0) | ((events & POLLOUT) ? POLLWRNORM : 0));
  int r = ::WSAPoll(&p, 1, timeoutMs);
  // Readable data shows as POLLRDNORM, one of the two bits of POLLIN, so test with & and not for
  // equality.
  if (revents != nullptr) *revents = r > 0 ? p.revents : 0;
  if (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) return 0;
  return r == SOCKET_ERROR ? -1 : r;
}

long sendSome(int fd, const void* data, size_t length) {
  // Winsock takes an int length. A longer buffer goes out in part, and the return value tells how
  // much.
  int n = length > 0x7fffffff ? 0x7fffffff : int(length);
  return ::send(SOCKET(fd), static_cast<const char*>(data), n, 0);
}

long receiveSome(int fd, void* data, size_t length) {
  int n = length > 0x7fffffff ? 0x7fffffff : int(length);
  return ::recv(SOCKET(fd), static_cast<char*>(data), n, 0);
}

// Winsock keeps this per thread; read it before the next socket call.
int lastSocketError() { return WSAGetLastError(); }
bool errorIsInterrupted(int error) { return error == WSAEINTR; }
bool errorWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
// A non-blocking connect that has just started reports WSAEWOULDBLOCK, so errorWouldBlock is true
// for it as well.
bool errorConnectPending(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR; }

}  // namespace engine::net
