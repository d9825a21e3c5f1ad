// The TCP link's receive loop on any byte stream from a phone, written over loopback in pieces
// whose sizes the input picks: every message handed on is whole, of its stated length and within
// the limit, and the link reports its end once the phone closes. Run inside a network namespace
// of its own (scripts/fuzz.sh does).
//
// Input: one byte of piece-size seed, then the stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "common/message_header.h"
#include "fuzz_support.h"
#include "receive_buffer_pool.h"
#include "link/link_listener.h"
#include "link/tcp_phone_link.h"

using namespace engine;

namespace {

int listener = -1;
sockaddr_in address{};

struct Listener final : LinkListener {
  void linkConnected(PhoneLink&) override {}
  void linkConnectFailed(PhoneLink&) override { end(); }
  void linkClosed(PhoneLink&) override { end(); }
  void linkMessage(PhoneLink&, const uint8_t* m, size_t n) override {
    FUZZ_CHECK(n >= kMessageHeaderSize && n <= kMaxMessageLength);
    FUZZ_CHECK(MessageHeader::read(m).length() == n);
    ++messages;
  }
  void end() {
    std::lock_guard<std::mutex> g(lock);
    ended = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  int messages = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("tcp");
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] | 1;
  ++data;
  --size;
  Listener events;
  {
    TcpPhoneLink link(10.0, &events);
    PhoneId id{};
    id.bytes[0] = 1;
    FUZZ_CHECK(link.start(reinterpret_cast<sockaddr*>(&address), &id));
    pollfd p{listener, POLLIN, 0};
    FUZZ_CHECK(poll(&p, 1, 5000) == 1);
    int phone = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    FUZZ_CHECK(phone >= 0);
    size_t at = 0;
    while (at < size) {
      seed = seed * 1103515245u + 12345u;
      size_t piece = std::min<size_t>(size - at, 1 + (seed >> 16) % 4096);
      ssize_t n = send(phone, data + at, piece, MSG_NOSIGNAL);
      if (n <= 0) break;  // the link gave up on the stream
      at += size_t(n);
    }
    close(phone);
    std::unique_lock<std::mutex> g(events.lock);
    FUZZ_CHECK(events.changed.wait_for(g, std::chrono::seconds(10), [&] { return events.ended; }));
  }
  return 0;
}
