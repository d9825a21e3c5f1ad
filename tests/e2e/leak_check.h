#pragma once
// Leak checks for tests that unload the library. dlclose also unloads system libraries it
// brought in (libusbmuxd, libgomp, pixman), whose load-time allocations are then reachable
// from nowhere; so leaks are looked for while the library is still loaded, and the check at
// exit is skipped once it has been unloaded.

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace e2e {
inline bool& unloadedLibraries() {
  static bool unloaded = false;
  return unloaded;
}
// True when no leak was found (every leak found is reported on the test's output).
inline bool noLeaksSoFar() { return __lsan_do_recoverable_leak_check() == 0; }
inline void ignoreLeaksOfUnloadedLibraries() { unloadedLibraries() = true; }
}  // namespace e2e

// Included by one source file of each test program.
extern "C" __attribute__((used, visibility("default"))) int __lsan_is_turned_off() { return e2e::unloadedLibraries() ? 1 : 0; }
#else
namespace e2e {
inline bool noLeaksSoFar() { return true; }
inline void ignoreLeaksOfUnloadedLibraries() {}
}  // namespace e2e
#endif
