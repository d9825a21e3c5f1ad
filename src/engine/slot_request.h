#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/phone_id.h"

namespace engine {

enum class SlotRequestKind : int32_t { Connect = 0, Refresh = 1 };

struct SlotRequest {
  int32_t kind = 0;
  PhoneId phone{};   // Connect: the phone; Refresh: zero
  int32_t reserved = 0;
  double delay = 0;  // Refresh: seconds to wait
};

// Any thread posts; only the slot's engine thread takes.
class RequestQueue {
 public:
  // consumerRunning: the engine thread takes requests. While it does not, only one Refresh
  // is kept (for when it starts) and everything else is dropped, so the queue stays bounded.
  void post(const SlotRequest& request, bool consumerRunning = true) {
    std::lock_guard lock(queueLock_);
    if (!consumerRunning) {
      if (request.kind != int32_t(SlotRequestKind::Refresh)) return;
      for (const SlotRequest& r : requests_)
        if (r.kind == int32_t(SlotRequestKind::Refresh)) return;
    }
    requests_.push_back(request);
  }
  size_t size() {
    std::lock_guard lock(queueLock_);
    return requests_.size();
  }
  std::optional<SlotRequest> take() {
    std::lock_guard lock(queueLock_);
    if (requests_.empty()) return std::nullopt;
    SlotRequest r = requests_.front();
    requests_.pop_front();
    return r;
  }

 private:
  std::mutex queueLock_;
  std::deque<SlotRequest> requests_;
};

}  // namespace engine
