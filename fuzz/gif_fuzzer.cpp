// The GIF decoder on any bytes: the result is empty or whole frames of the screen's size.

#include "fuzz_support.h"
#include "media/gif_decoder.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GifImage image = decodeGif(data, size);
  FUZZ_CHECK(image.pixels.size() == image.frameCount() * image.frameBytes());
  FUZZ_CHECK(image.pixels.size() <= kMaxGifDecodedBytes);
  for (size_t i = 0; i < image.frameCount(); ++i) {
    GifFrame f = image.frame(i);
    FUZZ_CHECK(f.width == image.width && f.height == image.height);
    if (image.frameBytes() > 0) FUZZ_CHECK(fuzz::within(f.pixels, image.frameBytes(), image.pixels.data(), image.pixels.size()));
  }
  return 0;
}
