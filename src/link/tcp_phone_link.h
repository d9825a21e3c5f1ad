#pragma once
// A PhoneLink over one TCP connection. The link thread connects, cuts the stream into whole
// messages and makes every listener call; send may be called from any thread.

#include "common/platform/net/sockets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/phone_id.h"
#include "link/link_listener.h"
#include "link/phone_link.h"

namespace engine {

class TcpPhoneLink final : public PhoneLink {
 public:
  // idleTimeout: seconds without a complete message before the link ends (0 or less: never).
  TcpPhoneLink(double idleTimeout, LinkListener* listener);
  // Ends the link and joins its thread: returns within about 100 ms plus any listener call in
  // progress, and no listener call follows. Never call it from inside a listener call.
  ~TcpPhoneLink() override;

  TcpPhoneLink(const TcpPhoneLink&) = delete;
  TcpPhoneLink& operator=(const TcpPhoneLink&) = delete;

  // address: AF_INET or AF_INET6. phoneId may be null (probe links). True when the link
  // thread runs; a failed connection is reported through linkConnectFailed. Only the first
  // call on a link can succeed. A thread that cannot be created raises std::system_error.
  bool start(const sockaddr* address, const PhoneId* phoneId);

  // One whole message, never interleaved with another sender's. False when the link is not
  // running or the stream can no longer be written; after one failure every later call fails.
  bool send(const uint8_t* data, size_t length) override;

  // Shuts the connection at once; the receive loop ends at its next look (linkClosed).
  void close() override;

  // Type byte of the message most recently passed to any TcpPhoneLink's send (diagnostics).
  static uint8_t lastSentType();

 private:
  enum class LoopResult { StreamEnded, StreamFailed };

  void run();
  bool connectSocket(int fd);
  LoopResult receiveLoop(int fd);
  bool waitWritable(int fd, int totalMilliseconds);  // in 100 ms steps while active

  const double idleTimeout_;
  LinkListener* const listener_;
  socklen_t addressLength_ = 0;

  std::mutex lock_;         // guards socket_ and serialises send and close
  int socket_ = -1;         // closed only by the link thread (or by start on failure)
  std::atomic<bool> socketOpen_{false};  // cleared by close(); read by the loop without lock_
  std::atomic<bool> active_{false};
  std::atomic<bool> sendFailed_{false};
  bool started_ = false;
  std::thread thread_;
};

}  // namespace engine
