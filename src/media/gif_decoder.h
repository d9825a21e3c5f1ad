#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// One composed frame: the whole logical screen, rows top-down, pixels R, G, B, A.
struct GifFrame {
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* pixels = nullptr;  // width * height * 4 bytes, owned by the GifImage
  int32_t delay = 0;                // milliseconds
};

// All frames live in one block allocated once per decode.
struct GifImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<int32_t> delays;  // one per frame, in file order
  std::vector<uint8_t> pixels;  // frames back to back

  size_t frameCount() const { return delays.size(); }
  size_t frameBytes() const { return size_t(width) * size_t(height) * 4; }
  GifFrame frame(size_t index) const;
};

// Decoded images (frame count x canvas) above this are refused: the result is empty.
inline constexpr size_t kMaxGifDecodedBytes = size_t(256) << 20;

// Never fails loudly: damaged input gives fewer or partly decoded frames; input that is not a
// GIF, or whose frames would not fit kMaxGifDecodedBytes, gives an empty result (0 x 0, no frames).
GifImage decodeGif(const uint8_t* bytes, size_t length);

}  // namespace engine
