#pragma once
// One line per event on stdout, flushed at once so a test reading the pipe sees it immediately.

namespace engine::sim {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace engine::sim
