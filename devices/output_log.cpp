/*
 * Formats outside the lock, then writes text, newline and flush under it, so lines from several
 * threads do not mix.
 */
#include "output_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace engine::devices {

namespace {
std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void logLine(const char* format, ...) {
  // Longer text is cut to 2047 characters.
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(logLock());
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace engine::devices
