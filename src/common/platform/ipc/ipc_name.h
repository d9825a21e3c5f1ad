#pragma once
// Maps the fixed kernel-object names ("Global\<32 hex>", "Local\<32 hex>") to POSIX
// shared-memory names. Only these forms are accepted, so nothing from outside can
// steer a name elsewhere.

#include <optional>
#include <string>
#include <string_view>

namespace engine {

// "/tovek-<uid>-<GUID>", or "/tovek-<uid>-<tag>-<GUID>" when $TOVEK_IPC_TAG holds a tag of
// 1..16 letters, digits or '_' (lets parallel test runs keep their objects apart).
// Empty when the name is not of the fixed form.
std::optional<std::string> posixObjectName(std::string_view name);

// True for "Global\" or "Local\" followed by exactly 32 hex digits.
bool isFixedObjectName(std::string_view name);

}  // namespace engine
