/*
 * Formats the text into a 1024-byte local buffer, cutting longer text, then writes and flushes it
 * under a mutex so lines from several threads stay whole.
 */
#include "event_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace engine::sim {

void logLine(const char* format, ...) {
  static std::mutex lock;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(lock);
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace engine::sim
