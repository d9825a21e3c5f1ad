#pragma once
// Children that were still running when their command stopped waiting for them. No thread
// waits for them (a thread could outlive the library): every new command reaps those that
// have ended, and teardown waits a bounded time for the rest.

#include <cstddef>

namespace engine {

// Takes a child that is still running (or has just ended) into the list.
void keepForReaping(int pid);
// Reaps the kept children that have ended, without waiting.
void reapEnded();
// Waits up to waitMilliseconds for every kept child; those still running then are killed
// and reaped, so the list is empty afterwards.
void reapAll(int waitMilliseconds);
// Kept children not reaped yet.
size_t keptChildren();

}  // namespace engine
