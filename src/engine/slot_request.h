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
  void post(const SlotRequest& request) {
    std::lock_guard lock(queueLock_);
    requests_.push_back(request);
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
