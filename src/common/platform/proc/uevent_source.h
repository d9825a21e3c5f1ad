#pragma once
// The kernel's announcements of USB devices coming and going.

#include <memory>

namespace engine {

class UeventSource {
 public:
  enum class Event { None, Arrival, Removal };

  // Null when the kernel's device announcements cannot be received.
  static std::unique_ptr<UeventSource> create();
  ~UeventSource();
  UeventSource(const UeventSource&) = delete;
  UeventSource& operator=(const UeventSource&) = delete;

  // The next pending USB device arrival or removal, without waiting; None when none is left.
  // Announcements of anything else are consumed on the way.
  Event next();

 private:
  explicit UeventSource(int fd) : fd_(fd) {}
  int fd_;
};

// One announcement's bytes ("action@path" then KEY=VALUE fields, each NUL-terminated).
UeventSource::Event classifyUevent(const char* data, size_t length);

// True once the system has announced a logoff or shutdown: the adb server is left running then.
bool systemSessionEnding();

}  // namespace engine
