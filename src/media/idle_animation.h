#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// The idle picture's animation: a GIF89a of 132 x 86 pixels, 16 colours, 17 frames of 8/100 s.
extern const uint8_t kIdleAnimationGif[];
extern const size_t kIdleAnimationGifSize;

}  // namespace engine
