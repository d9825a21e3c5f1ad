/*
 * Stores phone reports and notes under one mutex and lets a test block until the collected data
 * satisfies a condition. Both kinds of event pass through a single helper that changes the lists
 * and wakes the waiters, while readers get copies.
 */
#pragma once
// Collects what discovery reports: phones found and error-record notes.

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/wifi_phone_listener.h"

namespace engine::test {

struct Found {
  PhoneId id;
  int32_t kind;
  std::string name;
  sockaddr_storage address;
  uint16_t portNetworkOrder;
};

struct Note {
  std::string place;
  int32_t code;
  bool operator==(const Note&) const = default;
};

class RecordingListener final : public WifiPhoneListener {
 public:
  void phoneFound(const PhoneId& id, int32_t kind, const char* name, const sockaddr* address,
                  uint16_t port) override {
    Found f{id, kind, name, {}, port};
    // The address is copied because the caller's pointer need not outlive the call. The family
    // picks the size, 16 bytes for IPv4 and 28 otherwise, so a short IPv4 address is not read past
    // its end.
    std::memcpy(&f.address, address,
                address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    add([&] { found_.push_back(f); });
  }
  void note(std::string_view place, int32_t code) {
    add([&] { notes_.push_back({std::string(place), code}); });
  }
  // The returned function holds a plain pointer to this listener, which must outlive it.
  std::function<void(std::string_view, int32_t)> recorder() {
    return [this](std::string_view place, int32_t code) { note(place, code); };
  }

  // Waits until pred holds over what was collected; false on time-out.
  bool waitUntil(const std::function<bool(const std::vector<Found>&, const std::vector<Note>&)>& pred,
                 double seconds) {
    // pred runs with the mutex held, so it must use its arguments; calling found() or notes() from
    // it would deadlock. It is also tested before the first wait, so earlier events count.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return pred(found_, notes_); });
  }
  bool waitForPhone(uint8_t firstByte, double seconds) {
    return waitUntil([&](auto& found, auto&) { return countOf(found, firstByte) > 0; }, seconds);
  }
  std::vector<Found> found() {
    std::lock_guard lock(mutex_);
    return found_;
  }
  std::vector<Note> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Takes the list as an argument and locks nothing, so it can be used inside a waitUntil
  // predicate. Repeated reports of one phone are counted separately.
  static size_t countOf(const std::vector<Found>& found, uint8_t firstByte) {
    size_t n = 0;
    for (const auto& f : found) n += f.id.bytes[0] == firstByte;
    return n;
  }

 private:
  void add(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Found> found_;
  std::vector<Note> notes_;
};

}  // namespace engine::test
