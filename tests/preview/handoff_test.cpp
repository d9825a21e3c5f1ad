// The preview picture passing from a decoding thread to the host's rendering thread.

#include <atomic>
#include <thread>

#include "preview_fixture.h"

namespace engine::test {
namespace {

using Handoff = PresenterTest;

// Every picture is one colour; a surface showing two colours at once was copied while the
// producer wrote, and pictures must arrive in order.
TEST_F(Handoff, HostSeesWholePicturesInOrder) {
  _SetSize(128, 96);
  EngineSurface* s = backBuffer();
  ASSERT_NE(s, nullptr);
  constexpr uint32_t kPictures = 150;
  std::atomic<bool> done{false};

  std::thread producer([&] {
    PreviewPicture& p = previewPicture();
    for (uint32_t i = 1; i <= kPictures; ++i) {
      while (!p.producerMayWrite()) std::this_thread::yield();
      const int32_t w = i % 2 ? 320 : 160, h = i % 2 ? 180 : 120;
      const uint32_t v = 0xFF000000u | i;
      for (int32_t k = 0; k < w * h; ++k) std::memcpy(p.previewPixels + size_t(k) * 4, &v, 4);
      p.previewWidth = w;
      p.previewHeight = h;
      p.publish();
    }
    done = true;
  });

  uint32_t last = 0, seen = 0;
  while (!(done && !previewPicture().pictureWaiting())) {
    ASSERT_EQ(_Render(), kOk);
    const std::vector<uint32_t> px = pixelsOf(s);
    const uint32_t v = px[0] & 0xFFFFFF;
    for (uint32_t p : px) ASSERT_EQ(p & 0xFFFFFF, v) << "torn picture";
    ASSERT_GE(v, last);
    if (v != last) ++seen;
    last = v;
  }
  producer.join();
  EXPECT_EQ(last, kPictures);
  EXPECT_GT(seen, 1u);
}

}  // namespace
}  // namespace engine::test
