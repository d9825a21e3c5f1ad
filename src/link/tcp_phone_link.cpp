/*
 * Carries whole messages over one TCP socket. start opens the socket and launches a thread that
 * connects, receives messages, hands them to the listener, reports the end and closes the
 * descriptor. send writes from any thread under lock_, and close only shuts the socket down and
 * leaves the rest to the link thread. The atomic flags active_, socketOpen_ and sendFailed_ tell
 * the receive loop when to stop. Once its thread has been launched, an object cannot be started
 * again.
 */
#include "link/tcp_phone_link.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/platform/net/sockets.h"
#include "common/message_header.h"
#include "directory/error_record.h"

namespace engine {

namespace {

// Long waits are cut into steps of this length so that active_ is looked at between them; a 4000
// ms wait is up to 40 steps.
constexpr int kStepMilliseconds = 100;
constexpr int kConnectWaitMilliseconds = 4000;
constexpr int kSendWaitMilliseconds = 4000;

// Shared by all links in the process, so the type may have been sent on a different link than the
// one that reports it.
std::atomic<uint8_t> gLastSentType{0};

void closeQuietly(int fd) {
  net::closeSocket(fd);
}

}  // namespace

TcpPhoneLink::TcpPhoneLink(double idleTimeout, LinkListener* listener)
    : idleTimeout_(idleTimeout), listener_(listener) {}

// The join must come before lock_ is taken, because run needs the lock to close its socket. A
// listener callback under way still finishes during the join, so the listener must live until
// then. The link must not be destroyed from its own callback, as a thread cannot join itself.
TcpPhoneLink::~TcpPhoneLink() {
  active_.store(false);
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  closeQuietly(socket_);
  socket_ = -1;
  socketOpen_.store(false);
}

uint8_t TcpPhoneLink::lastSentType() { return gLastSentType.load(std::memory_order_relaxed); }

// True means only that the link thread is running; the outcome of the connect arrives through the
// listener. A socket that could not be opened or set up leaves the object free for another start.
bool TcpPhoneLink::start(const sockaddr* address, const PhoneId* id) {
  if (address == nullptr) return false;
  int family = address->sa_family;
  if (family != AF_INET && family != AF_INET6) return false;

  std::lock_guard<std::mutex> guard(lock_);
  // Checked before anything is copied: a running link thread reads these fields.
  if (started_ || socket_ >= 0) return false;
  // This many bytes are read from address, so the caller's structure must be the full one for its
  // family.
  addressLength_ = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memset(&remoteAddress, 0, sizeof remoteAddress);
  std::memcpy(&remoteAddress, address, addressLength_);
  if (id != nullptr) phoneId = *id;
  int fd = net::openSocket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    writeErrorRecord("so", 104);
    return false;
  }
  int one = 1;
  // TCP_NODELAY keeps small messages from being held back to be merged with later ones.
  // Non-blocking mode lets connect and send be waited for in steps.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
      !net::setNonBlocking(fd)) {
    writeErrorRecord("so", 109);
    net::closeSocket(fd);
    return false;
  }
  socket_ = fd;
  socketOpen_.store(true);
  started_ = true;
  active_.store(true);
  // Without a thread nobody else would close the descriptor, so it is closed here before the
  // exception goes on to the caller.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    active_.store(false);
    socketOpen_.store(false);
    net::closeSocket(socket_);
    socket_ = -1;
    throw;
  }
  return true;
}

// False covers a timeout, a poll error and active_ going false alike; send looks at active_ again
// to tell the last one apart.
bool TcpPhoneLink::waitWritable(int fd, int totalMilliseconds) {
  for (int waited = 0; waited < totalMilliseconds && active_.load(); waited += kStepMilliseconds) {
    int r = net::waitSocket(fd, POLLOUT, kStepMilliseconds, nullptr);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

bool TcpPhoneLink::connectSocket(int fd) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remoteAddress), addressLength_) == 0)
    return true;
  if (!net::errorConnectPending(net::lastSocketError())) return false;
  if (!waitWritable(fd, kConnectWaitMilliseconds)) return false;
  // A failed connect also wakes the poll, so SO_ERROR decides whether the connection stands.
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 &&
         error == 0;
}

// The listener is called without lock_ held, so a callback may use send or close.
// linkConnectFailed also reports a stream that broke after linkConnected, not just a failed
// connect.
void TcpPhoneLink::run() {
  int fd;
  {
    std::lock_guard<std::mutex> guard(lock_);
    fd = socket_;  // stays open until this thread closes it below
  }
  bool failed = !connectSocket(fd);
  if (!failed) {
    // send passes its checks as soon as start is done, so an attempt made during the connect may
    // have set the flag; left set, it would end the loop at once.
    sendFailed_.store(false);
    LoopResult result = receiveLoop(fd);
    if (result == LoopResult::StreamFailed)
      failed = true;
    else if (active_.load())
      listener_->linkClosed(*this);
  }
  if (failed && active_.load()) listener_->linkConnectFailed(*this);
  {
    // The lock keeps send and close from using the descriptor while it is being closed.
    std::lock_guard<std::mutex> guard(lock_);
    net::closeSocket(socket_);
    socket_ = -1;
    socketOpen_.store(false);
  }
  active_.store(false);
}

TcpPhoneLink::LoopResult TcpPhoneLink::receiveLoop(int fd) {
  // One buffer per loop at the largest message size; every read ends at the current message,
  // so nothing is ever moved within it.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessageLength);
  size_t held = 0;
  uint32_t lastLength = 0;
  uint8_t lastType = 0;
  bool first = true;
  // Moved on only by a complete message, so a partial one does not hold off the idle timeout. A
  // timeout of 0 or less turns the check off.
  double mark = monotonicSeconds();

  for (;;) {
    if (!active_.load() || !socketOpen_.load()) return LoopResult::StreamEnded;
    if (sendFailed_.load()) return LoopResult::StreamFailed;
    if (idleTimeout_ > 0 && monotonicSeconds() - mark > idleTimeout_)
      return LoopResult::StreamEnded;

    MessageHeader header = held >= kMessageHeaderSize ? MessageHeader::read(buffer.get())
                                                      : MessageHeader{};
    // Reads the header first, then the rest. A 20-byte message that arrives as 4, 10 and 6 bytes
    // is asked for as 4, 16 and 6, so no read takes bytes of the next message.
    size_t target = held < kMessageHeaderSize ? kMessageHeaderSize : header.length();
    // Checked before the read because the buffer holds no more than kMaxMessageLength bytes.
    if (target > kMaxMessageLength) {
      std::string text = "so." + std::to_string(header.length()) + "." +
                         std::to_string(header.type()) + "-L" + std::to_string(lastSentType()) +
                         "-i" + std::to_string(held) + "." + std::to_string(lastLength) + "." +
                         std::to_string(lastType);
      writeErrorRecord(text, 211);
      return LoopResult::StreamFailed;
    }

    int r = net::waitSocket(fd, POLLIN | POLLPRI, kStepMilliseconds, nullptr);
    if (r < 0) {
      writeErrorRecord("so." + std::to_string(net::lastSocketError()), 219);
      return LoopResult::StreamFailed;
    }
    if (r == 0) continue;

    long got = net::receiveSome(fd, buffer.get() + held, target - held);
    if (got < 0) {
      int error = net::lastSocketError();
      if (net::errorIsInterrupted(error) || net::errorWouldBlock(error)) continue;
    }
    // 0 means the peer closed its side. Other receive errors end the same way, as linkClosed
    // rather than linkConnectFailed.
    if (got <= 0) return LoopResult::StreamEnded;
    held += size_t(got);

    if (held < kMessageHeaderSize || !active_.load()) continue;
    header = MessageHeader::read(buffer.get());
    // Must be ruled out before the next pass: a length of 2 with 4 bytes held would make target -
    // held wrap around.
    if (header.length() < kMessageHeaderSize) {
      // No length below the header itself can frame anything: the stream is lost.
      writeErrorRecord("so." + std::to_string(header.length()) + "." +
                           std::to_string(header.type()),
                       239);
      return LoopResult::StreamFailed;
    }
    if (held < header.length()) continue;

    // linkConnected waits for the first complete message, which is then delivered as well. A peer
    // that accepts but sends nothing can end in linkClosed with no linkConnected before it.
    if (first) {
      first = false;
      listener_->linkConnected(*this);
      if (!active_.load()) return LoopResult::StreamEnded;
    }
    lastLength = header.length();
    lastType = header.type();
    listener_->linkMessage(*this, buffer.get(), held);
    held = 0;
    mark = monotonicSeconds();
  }
}

// lock_ is held for the whole message so that two senders cannot mix their bytes; close has to
// wait for it too.
bool TcpPhoneLink::send(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (socket_ < 0 || !socketOpen_.load() || !active_.load() || sendFailed_.load()) return false;
  if (data == nullptr && length > 0) return false;
  if (length >= kMessageHeaderSize) gLastSentType.store(data[3], std::memory_order_relaxed);

  size_t done = 0;
  while (done < length && active_.load()) {
    long sent = net::sendSome(socket_, data + done, length - done);
    if (sent < 0) {
      int error = net::lastSocketError();
      if (net::errorIsInterrupted(error)) continue;
      if (net::errorWouldBlock(error) &&
          waitWritable(socket_, kSendWaitMilliseconds))
        continue;
      if (!active_.load()) break;  // the link is going away; nobody waits for this message
      // Part of the message may already be out, which leaves the stream out of step. The flag
      // refuses later sends and makes the loop return StreamFailed.
      sendFailed_.store(true);
      return false;
    }
    if (sent == 0) {
      writeErrorRecord("so", 159);
      sleepMilliseconds(kStepMilliseconds);
      continue;
    }
    if (size_t(sent) > length - done) {
      writeErrorRecord("so", 165);
      sendFailed_.store(true);
      return false;
    }
    done += size_t(sent);
  }
  // Also reached when active_ went false part way, so true does not prove that all bytes were
  // written.
  return true;
}

// The shutdown wakes the link thread's poll, and the loop then ends with StreamEnded. A second
// call finds socketOpen_ false and does nothing.
void TcpPhoneLink::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (socket_ < 0 || !socketOpen_.load()) return;
  // The descriptor itself is closed by the link thread, so its number cannot be reused by
  // another open while the loop still polls it.
  ::shutdown(socket_, SHUT_RDWR);
  socketOpen_.store(false);
}

}  // namespace engine
