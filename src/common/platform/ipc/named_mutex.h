#pragma once
// A mutex shared between processes by name. It survives a holder that dies: the next
// locker takes it over and counts it as acquired.

#include <string_view>

namespace engine {

struct NamedMutexShared;

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Opens the mutex of that name or creates it (not owned). False on failure.
  bool open(std::string_view name);
  void close();
  bool isOpen() const { return shared_ != nullptr; }
  // Whether this object made the mutex (and so may remove its name), rather than found it.
  bool created() const { return created_; }

  // Waits up to timeoutMs. True when acquired (also after the previous holder died).
  // False on time-out, on failure, or when the mutex is not open.
  bool lock(unsigned timeoutMs);
  void unlock();

  // Removes the name; objects still open keep working (tests and the camera side's clean-up).
  static bool remove(std::string_view name);

 private:
  NamedMutexShared* shared_ = nullptr;
  bool created_ = false;
};

}  // namespace engine
