#pragma once
// The library's diagnostics: one line of text per event with a level. The host routes them
// with a callback; without one they go to standard error only when TOVEK_LOG asks for it.

#include <cstdint>

namespace engine {

// The values the host's callback receives; smaller is more severe.
enum class LogLevel : int32_t { Error = 1, Warning = 2, Info = 3, Debug = 4 };

using LogCallback = void (*)(int32_t level, const char* text);

// Installs the host's callback (null: back to the TOVEK_LOG rule). Safe from any thread.
void setLogCallback(LogCallback callback);

// True on a thread that is inside the host's callback.
bool inLogCallback();

// Formats into a fixed buffer (longer lines are cut) and hands the line on; never allocates.
// C99 conversions on every target (g++ for mingw takes plain "printf" for the old msvcrt one;
// clang knows only "printf", which there means C99).
#if defined(__clang__)
#define ENGINE_LOG_FORMAT __attribute__((format(printf, 2, 3)))
#else
#define ENGINE_LOG_FORMAT __attribute__((format(gnu_printf, 2, 3)))
#endif
void logLine(LogLevel level, const char* format, ...) ENGINE_LOG_FORMAT;

// TOVEK_LOG's value as a level: "error", "warning", "info", "debug" or a digit 1..4 pick
// that level, any other non-empty value means info, unset or empty means no stderr log.
int32_t stderrLogLevel(const char* setting);

const char* logLevelName(LogLevel level);

}  // namespace engine
