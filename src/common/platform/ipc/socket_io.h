#pragma once
// Internal helpers of the device socket classes: whole-buffer I/O with a bound on each wait.

#include <cstddef>
#include <cstdint>

namespace engine::ipc_detail {

// Each returns 0 on success or an errno value (ETIMEDOUT when no progress for stepTimeoutMs,
// ECONNRESET when the peer closed).
int sendAll(int fd, const void* a, size_t aLength, const void* b, size_t bLength, int stepTimeoutMs);
int receiveAll(int fd, void* data, size_t length, int stepTimeoutMs);
// Reads and drops length bytes.
int discard(int fd, size_t length, int stepTimeoutMs);

// The user id of the process at the other end of a connected Unix socket, or -1 when the
// system does not say.
long long peerUid(int fd);

}  // namespace engine::ipc_detail
