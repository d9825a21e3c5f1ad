#pragma once
// A manual-reset event shared between processes by name: it stays set until reset.

#include <string_view>

namespace engine {

struct NamedEventShared;

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Opens the event of that name or creates it unsignalled (mode 0600). False on failure.
  bool open(std::string_view name);
  void close();
  bool isOpen() const { return shared_ != nullptr; }
  // Whether this object made the event (and so may remove its name), rather than found it.
  bool created() const { return created_; }

  void set();
  void reset();
  bool isSet() const;
  // True when the event is set within timeoutMs; false on time-out or when not open.
  bool wait(unsigned timeoutMs);

  static bool remove(std::string_view name);

 private:
  NamedEventShared* shared_ = nullptr;
  bool created_ = false;
};

}  // namespace engine
