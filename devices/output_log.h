#pragma once
// One line per event on stdout, flushed at once so that a test reading the pipe sees it.

namespace engine::devices {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace engine::devices
