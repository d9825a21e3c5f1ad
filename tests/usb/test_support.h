/*
 * Builds wire messages as byte vectors and hands them to TcpPeer handlers, which play the phone's
 * side of a loopback connection. Each peer accepts on a thread of its own and its destructor joins
 * that thread, so whatever a handler refers to must outlive the peer. Results reach a test from
 * other threads, which is why tests poll for them with waitUntil().
 */
#pragma once
// Shared pieces of the USB tests: a scratch folder, a local TCP peer that plays a phone's
// port, announcement bytes, and a look at this process's children.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/message_header.h"
#include "common/phone_id.h"
#include "common/platform/settings_key.h"

namespace engine::test {

// mkdtemp rewrites the X's in place, so the pattern has to be a writable string. The result is
// empty when no folder could be made.
inline std::string makeTempDir(const char* tag) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/usb-" + tag + "-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  // Written beside the target and renamed over it, so a process reading at the same time finds the
  // old text or the whole new one. The inner block closes the stream before the rename.
  std::string temporary = path + ".new";
  { std::ofstream(temporary, std::ios::binary) << text; }
  std::filesystem::rename(temporary, path);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

template <typename Predicate>
bool waitUntil(Predicate done, double seconds) {
  // The predicate runs at least once, even for zero seconds, and again after each sleep, so false
  // follows a check that has just failed.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline PhoneId phoneIdOf(uint8_t first) {
  PhoneId id;
  id.bytes[0] = first;
  id.bytes[15] = 0x5A;
  return id;
}

// The header carries length as given, but the vector never has fewer than 4 bytes: message(5, 2)
// is a bare header claiming 2. The body pattern makes misplaced pieces show in a comparison; byte
// 4 of type 8 is 4 * 7 + 8 = 36.
inline std::vector<uint8_t> message(uint8_t type, uint32_t length) {
  std::vector<uint8_t> m(length < 4 ? 4 : length, 0);
  storeU32(m.data(), MessageHeader::make(type, length).word);
  for (size_t i = 4; i < m.size(); ++i) m[i] = uint8_t(i * 7 + type);
  return m;
}

inline std::vector<uint8_t> announcement(const PhoneId& id, uint16_t kind, const std::string& name) {
  std::vector<uint8_t> m(280, 0);
  storeU32(m.data(), MessageHeader::make(1, 280).word);
  std::memcpy(&m[4], id.bytes.data(), 16);
  m[20] = uint8_t(kind);
  m[21] = uint8_t(kind >> 8);
  // The name starts at 24 and is cut to 255 bytes, so it ends at 278 at the latest and byte 279
  // stays zero as its terminator.
  std::memcpy(&m[24], name.data(), name.size() < 255 ? name.size() : 255);
  return m;
}

inline bool sendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

// A listener on 127.0.0.1 that hands each accepted connection to a handler, one at a time.
class TcpPeer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // port 0: any free port. Check listening() when a fixed port was asked for.
  explicit TcpPeer(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the system chose the port, so it is read back before the thread starts.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpPeer() {
    stopping_.store(true);
    // The descriptor is closed only after the join, because run() still polls it until it sees the
    // flag.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

  // Sends bytes on every connection, then holds it open until the other side closes.
  static Handler answering(std::vector<uint8_t> bytes) {
    return [bytes](int fd, const std::atomic<bool>& stopping) {
      sendAll(fd, bytes.data(), bytes.size());
      holdOpen(fd, stopping);
    };
  }
  static void holdOpen(int fd, const std::atomic<bool>& stopping) {
    char sink[4096];
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms limit bounds how late stopping is noticed, and recv is called only once poll
      // reports something, so it does not block.
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  }

 private:
  void run() {
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      // The connection is closed as soon as the handler returns, so a handler that only sends also
      // hangs up.
      handler_(c, stopping_);
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Peers on count consecutive free ports, handlers[i] on the i-th.
inline std::vector<std::unique_ptr<TcpPeer>> peersOnConsecutivePorts(
    const std::vector<TcpPeer::Handler>& handlers) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<std::unique_ptr<TcpPeer>> peers;
    peers.push_back(std::make_unique<TcpPeer>(handlers[0]));
    uint16_t base = peers[0]->port();
    // A taken port or the top of the port range leaves the list short; those peers are then
    // dropped and a new base is tried. handlers must not be empty.
    for (size_t i = 1; i < handlers.size() && base + i < 65535; ++i) {
      auto peer = std::make_unique<TcpPeer>(handlers[i], uint16_t(base + i));
      if (!peer->listening()) break;
      peers.push_back(std::move(peer));
    }
    if (peers.size() == handlers.size()) return peers;
  }
  return {};
}

// Processes whose parent is this process, zombies included.
inline std::vector<int> childProcesses() {
  std::vector<int> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    // The command name stands in parentheses and may contain spaces or ')' itself, so the fields
    // are counted from the last one: "12 (a) b) S 7" gives state S and parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

inline std::string storedErrorRecord() {
  auto key = SettingsKey::open(false);
  if (!key) return {};
  char text[256];
  if (key->readString("erd", text, sizeof text) != SettingsKey::ReadResult::Ok) return {};
  return text;
}

inline void clearErrorRecord() {
  if (auto key = SettingsKey::open(false)) key->deleteValue("erd");
}

}  // namespace engine::test

namespace engine::test {
inline void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
}  // namespace engine::test
