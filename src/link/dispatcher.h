#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

class DispatchTarget;
class LinkDirectory;
class PhoneLink;

// Acts on one whole received message; replies go to the link it came from. A message
// shorter than its type's fields is dropped before any field is read.
void dispatchMessage(DispatchTarget& target, LinkDirectory& directory, PhoneLink& link,
                     const uint8_t* message, size_t length);

}  // namespace engine
