#include "output/drawing_surface.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace engine {
namespace {

using Bgr = std::array<uint8_t, 3>;

Bgr at(const DrawingSurface& s, int x, int y) {
  const uint8_t* p = s.row(y) + x * 3;
  return {p[0], p[1], p[2]};
}

TEST(DrawingSurface, SizesAndRowOrder) {
  DrawingSurface s;
  ASSERT_TRUE(s.allocate(5, -3));
  EXPECT_EQ(s.stride(), 16);  // 15 bytes padded to 4
  EXPECT_EQ(s.rows(), 3);
  EXPECT_EQ(s.row(0), s.pixels());  // negative height: top row first
  ASSERT_TRUE(s.allocate(5, 3));
  EXPECT_EQ(s.row(2), s.pixels());  // positive height: bottom row first
  EXPECT_EQ(s.row(3), nullptr);
  EXPECT_EQ(s.row(-1), nullptr);

  struct Bad {
    int32_t width, height;
  } bad[] = {{0, 10}, {10, 0}, {-4, 4}, {9000, 1}, {4000, 4000}, {1, INT32_MIN}};
  for (Bad b : bad) {
    EXPECT_FALSE(s.allocate(b.width, b.height)) << b.width << "x" << b.height;
    EXPECT_EQ(s.width(), 0);
    s.fillRect(0, 0, 10, 10, {1, 2, 3});  // an empty surface draws nothing
  }
  uint8_t memory[64];
  EXPECT_FALSE(s.attach(memory, 4, 2, 11));  // stride below width * 3
  EXPECT_FALSE(s.attach(nullptr, 4, 2, 12));
  EXPECT_TRUE(s.attach(memory, 4, -2, 12));
}

TEST(DrawingSurface, FillAndCopyClipToTheSurface) {
  DrawingSurface s;
  ASSERT_TRUE(s.allocate(4, -4));
  s.fillRect(-10, -10, 100, 100, {0, 0, 0});
  s.fillRect(3, 3, 9, 9, {10, 20, 30});
  EXPECT_EQ(at(s, 3, 3), (Bgr{30, 20, 10}));
  EXPECT_EQ(at(s, 2, 3), (Bgr{0, 0, 0}));

  // 3 x 3 bitmap whose pixel (x, y) is B = x, G = y, R = 100, A = 7, placed at (-1, -1).
  std::vector<uint8_t> bgra;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) bgra.insert(bgra.end(), {uint8_t(x), uint8_t(y), 100, 7});
  s.copyBitmap32(bgra.data(), 3, 3, 12, -1, -1);
  EXPECT_EQ(at(s, 0, 0), (Bgr{1, 1, 100}));
  EXPECT_EQ(at(s, 1, 1), (Bgr{2, 2, 100}));
  EXPECT_EQ(at(s, 2, 2), (Bgr{0, 0, 0}));
  s.copyBitmap32(bgra.data(), 3, 3, 12, 2, 2);  // runs off the bottom right
  EXPECT_EQ(at(s, 3, 3), (Bgr{1, 1, 100}));
  s.copyBitmap32(bgra.data(), 3, 3, 12, 4, 0);  // wholly outside: nothing
  s.copyBitmap32(bgra.data(), 3, 3, 12, -3, 0);
  EXPECT_EQ(at(s, 0, 2), (Bgr{0, 0, 0}));
}

}  // namespace
}  // namespace engine
