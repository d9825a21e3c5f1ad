#pragma once
// Internal helper of the ipc classes: open or create a small shared memory object that
// holds a process-shared synchronisation block, initialised exactly once by its creator.

#include <cstddef>
#include <ctime>
#include <string_view>

namespace engine::ipc_detail {

// Returns the mapping (size bytes) or nullptr. `initialise` runs only in the process that
// created the object, before any other process may use it; others wait (bounded) until the
// creator has published it. *created (when given) tells whether this call made it.
void* openSyncObject(std::string_view name, size_t size, void (*initialise)(void*), bool* created = nullptr);
void closeSyncObject(void* mapping, size_t size);
bool removeSyncObject(std::string_view name);

// Absolute CLOCK_REALTIME deadline timeoutMs from now.
void realtimeDeadline(unsigned timeoutMs, ::timespec* out);

}  // namespace engine::ipc_detail
