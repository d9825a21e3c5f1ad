#pragma once
// One engine connected to the stream port: announcement and format offer, then video and
// audio in the format the engine chooses, while every engine message is read and logged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_options.h"

namespace engine::sim {

class StreamSession {
 public:
  // Takes ownership of the connected socket and starts the session's two threads.
  StreamSession(int fd, const SimOptions& options, std::string peer);
  ~StreamSession();  // stops and joins
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  void stop();
  bool finished() const { return readerDone_ && streamerDone_; }

 private:
  struct Choice {
    uint32_t codec, width, height;
    float fps;
  };

  void readLoop();
  void streamLoop();
  void audioLoop();
  void handle(const uint8_t* message, uint32_t length);
  bool send(const void* data, size_t length, const void* more = nullptr, size_t moreLength = 0);
  void endConnection();

  const SimOptions& options_;
  const std::string peer_;
  const std::chrono::steady_clock::time_point connected_ = std::chrono::steady_clock::now();
  bool faultDue(double seconds) const;
  std::atomic<bool> sendingStopped_{false};
  int fd_;

  std::mutex sendLock_;
  std::mutex stateLock_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::optional<Choice> pendingChoice_;
  bool passcodeAccepted_;
  bool passcodeRetry_ = false;
  bool audioStop_ = false;
  uint64_t frameTimingCount_ = 0;

  std::atomic<bool> readerDone_{false};
  std::atomic<bool> streamerDone_{false};
  std::thread reader_;
  std::thread streamer_;
  std::thread audio_;  // started and joined by the streamer
};

}  // namespace engine::sim
