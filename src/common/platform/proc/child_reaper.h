#pragma once
// Children that were still running when their command stopped waiting for them. No thread
// waits for them (a thread could outlive the library): every new command reaps those that
// have ended, and teardown waits a bounded time for the rest.

#include <cstddef>

namespace engine {

// Takes a child that is still running (or has just ended) into the list, with the descriptor
// that names it where the system gives one (-1: none); the list owns the descriptor.
void keepForReaping(int pid, int pidfd = -1);
// Reaps the kept children that have ended, without waiting.
void reapEnded();
// Waits up to waitMilliseconds for every kept child; those still running then are killed
// and reaped, so the list is empty afterwards. A child that the host reaped itself is only
// dropped: its id may name another process by then.
void reapAll(int waitMilliseconds);
// Reaps the one child if it has ended: true once it is reaped, now or by someone else.
bool reapChildIfEnded(int pid, int pidfd);
// Kept children not reaped yet.
size_t keptChildren();

}  // namespace engine
