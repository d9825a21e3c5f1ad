#pragma once
// A bound on how long a blocking send on a socket may wait for room.

namespace engine {

// After this, a send that cannot go on for milliseconds fails instead of blocking.
bool setSendTimeout(int socket, unsigned milliseconds);

}  // namespace engine
