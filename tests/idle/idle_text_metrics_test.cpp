#include "output/idle_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

// The idle text's exact ink in the embedded font's cells (GDI draws with a system font).
namespace engine {
namespace {

using Bgr = std::array<uint8_t, 3>;
constexpr Bgr kText{250, 250, 250};

Bgr at(const DrawingSurface& s, int x, int y) {
  const uint8_t* p = s.row(y) + x * 3;
  return {p[0], p[1], p[2]};
}

// The text's ink, measured at fixed output sizes: the font's 8-row cell is drawn twice its size
// up to 809 rows, then one step larger for every 270 rows, and never more than 6 times (48 of
// the band's 50 rows). 21 characters of 6 columns, the last one blank, give 125 columns of ink.
TEST(IdlePicture, TextSizeFollowsTheOutputHeight) {
  auto idle = IdlePicture::create();
  struct Case {
    int32_t width, height;
    int inkWidth, inkHeight;
  } cases[] = {
      {320, 240, 250, 16},   {640, 360, 250, 16},   {1280, 720, 250, 16},  {1280, 809, 250, 16},
      {1280, 810, 375, 24},  {1920, 1080, 500, 32}, {2560, 1440, 625, 40}, {3840, 2160, 750, 48},
  };
  for (const Case& c : cases) {
    DrawingSurface s;
    ASSERT_TRUE(s.allocate(c.width, -c.height));
    idle->drawFrame(s, 0);
    int minX = c.width, maxX = -1, minY = c.height, maxY = -1;
    for (int y = c.height / 2; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if (at(s, x, y) == kText) {
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        }
    EXPECT_EQ(maxX - minX + 1, c.inkWidth) << c.height;
    EXPECT_EQ(maxY - minY + 1, c.inkHeight) << c.height;
    EXPECT_EQ(minY, c.height / 2) << c.height;
  }
}

}  // namespace
}  // namespace engine
