#include "output/drawing_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

// The text of the software surface, in the embedded font's cells (GDI draws with a system font).
namespace engine {
namespace {

using Bgr = std::array<uint8_t, 3>;

Bgr at(const DrawingSurface& s, int x, int y) {
  const uint8_t* p = s.row(y) + x * 3;
  return {p[0], p[1], p[2]};
}

TEST(DrawingSurface, TextIsCentredAndClippedToItsRectangle) {
  DrawingSurface s;
  ASSERT_TRUE(s.allocate(100, -20));
  s.fillRect(0, 0, 100, 20, {1, 1, 1});
  s.drawCentredText("Hi", 0, 2, 100, 12, {255, 255, 255}, {0, 0, 0}, 1);
  // Two 6-pixel cells centred in 100 columns: columns 44 to 55, rows 2 to 9, paper behind them.
  int minX = 100, maxX = -1;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 100; ++x) {
      Bgr p = at(s, x, y);
      bool inCells = x >= 44 && x < 56 && y >= 2 && y < 10;
      if (!inCells) {
        ASSERT_EQ(p, (Bgr{1, 1, 1})) << x << "," << y;
      } else if (p == Bgr{255, 255, 255}) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      } else {
        ASSERT_EQ(p, (Bgr{0, 0, 0}));
      }
    }
  EXPECT_EQ(minX, 44);  // the H's left stem
  EXPECT_GT(maxX, 50);
  // Wider than the surface and taller than the rectangle: only the visible part is drawn.
  s.drawCentredText("a long line that cannot fit at all", -5, 15, 105, 18, {255, 255, 255}, {0, 0, 0}, 3);
  EXPECT_EQ(at(s, 0, 19), (Bgr{1, 1, 1}));
}

}  // namespace
}  // namespace engine
