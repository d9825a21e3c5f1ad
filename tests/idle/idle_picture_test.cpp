/*
 * Draws the idle picture into memory surfaces and compares the pixels with the decoded frames of
 * the built-in GIF and with the colour of the text below it. drawFrame picks a frame by index,
 * which makes a result repeatable, while draw takes the next one of a sequence that IdlePicture
 * objects share. The expected positions are written as plain numbers, so a change of layout has to
 * be made here too. Surfaces are allocated with a negative height where the top row should come
 * first in memory.
 */
#include "output/idle_picture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "media/gif_decoder.h"
#include "media/idle_animation.h"

namespace engine {
namespace {

using Bgr = std::array<uint8_t, 3>;
constexpr Bgr kBlack{0, 0, 0};
// Ink is found by exact comparison with this colour, so glyph edges blended into the black would
// not count as text.
constexpr Bgr kText{250, 250, 250};

Bgr at(const DrawingSurface& s, int x, int y) {
  const uint8_t* p = s.row(y) + x * 3;
  return {p[0], p[1], p[2]};
}

// Frames hold 4 bytes a pixel and no row padding. The fourth byte is dropped so that the result
// compares directly with a 3-byte surface pixel.
Bgr framePixel(const IdlePicture& idle, size_t frame, int x, int y) {
  const uint8_t* p = idle.framePixels(frame) + (size_t(y) * size_t(idle.width()) + size_t(x)) * 4;
  return {p[0], p[1], p[2]};
}

// Leaves out the padding a surface row may carry, so the result can be compared with a tightly
// packed buffer.
std::vector<uint8_t> rowsOf(const DrawingSurface& s) {
  std::vector<uint8_t> out;
  for (int y = 0; y < s.rows(); ++y) out.insert(out.end(), s.row(y), s.row(y) + s.width() * 3);
  return out;
}

TEST(IdleAnimation, BuiltInGifHasSeventeenFramesOfEightyMilliseconds) {
  GifImage image = decodeGif(kIdleAnimationGif, kIdleAnimationGifSize);
  EXPECT_EQ(image.width, 132);
  EXPECT_EQ(image.height, 86);
  ASSERT_EQ(image.frameCount(), 17u);
  EXPECT_EQ(image.delays, std::vector<int32_t>(17, 80));
  // Neighbouring frames must differ, or the sequence test could not tell one step from the next.
  for (size_t i = 1; i < 17; ++i)
    EXPECT_NE(0, std::memcmp(image.frame(i - 1).pixels, image.frame(i).pixels, image.frameBytes())) << i;
  EXPECT_EQ(IdlePicture::create()->frameCount(), 17u);
}

TEST(IdlePicture, DrawsAnimationAndTextAtOutputSizes) {
  auto idle = IdlePicture::create();
  ASSERT_EQ(idle->frameCount(), 17u);
  // The 132 x 86 animation is centred across and starts 100 rows above the middle: for 640 x 360
  // that is 320 - 66 = 254 and 180 - 100 = 80. The text starts on the middle row, 180.
  struct Case {
    int32_t width, height;
    int animationX, animationY;  // top-left corner
    int textTop;
  } cases[] = {{640, 360, 254, 80, 180}, {1920, 1080, 894, 440, 540}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    DrawingSurface s;
    ASSERT_TRUE(s.allocate(c.width, -c.height));
    // A grey that is neither black nor the text colour: a background pixel that drawFrame leaves
    // untouched fails the check for black.
    std::memset(s.pixels(), 0x55, size_t(s.stride()) * size_t(s.rows()));
    idle->drawFrame(s, 5);
    int lit = 0, minX = c.width, maxX = -1;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        Bgr p = at(s, x, y);
        int fx = x - c.animationX, fy = y - c.animationY;
        if (fx >= 0 && fx < 132 && fy >= 0 && fy < 86) {
          ASSERT_EQ(p, framePixel(*idle, 5, fx, fy)) << x << "," << y;
        } else if (p == kText && y >= c.textTop && y < c.textTop + 50) {
          ++lit;
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
        } else {
          ASSERT_EQ(p, kBlack) << x << "," << y;
        }
      }
    // 21 characters: enough ink to be read, and centred.
    int32_t scale = IdlePicture::textScale(c.height);
    EXPECT_GT(lit, 21 * 8 * scale * scale);
    EXPECT_GT(maxX - minX, 21 * 5 * scale);
    // minX + maxX + 1 is twice the ink's middle, so comparing it with the width avoids halves. The
    // 6 * scale lets the middle be off by half a character cell, 3 * scale.
    EXPECT_LE(std::abs((minX + maxX + 1) - c.width), 6 * scale);
  }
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
    // The animation ends 14 rows above the middle, so starting here keeps its pixels out of the
    // measured ink.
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

TEST(IdlePicture, BottomUpRowsMirrorTopDownRows) {
  auto idle = IdlePicture::create();
  DrawingSurface down, up;
  ASSERT_TRUE(down.allocate(640, -360));
  ASSERT_TRUE(up.allocate(640, 360));
  idle->drawFrame(down, 3);
  idle->drawFrame(up, 3);
  // Reads pixels() by stride, not row(), because the order in memory is what differs: memory row 0
  // of one surface must equal memory row 359 of the other.
  for (int i = 0; i < 360; ++i)
    ASSERT_EQ(0,
              std::memcmp(down.pixels() + i * down.stride(), up.pixels() + (359 - i) * up.stride(), 640 * 3))
        << "memory row " << i;
}

TEST(IdlePicture, SequenceIsSharedAndWrapsAfterSeventeenPictures) {
  auto a = IdlePicture::create();
  auto b = IdlePicture::create();
  // The camera output's face: tight rows, top row first.
  std::vector<uint8_t> first(320 * 240 * 3), second(first.size()), later(first.size());
  a->draw(first.data(), 320, -240, 320 * 3);
  b->draw(second.data(), 320, -240, 320 * 3);
  // Pictures 3 to 17. With the one each from a and b before it, the next draw is the 18th, and 18
  // - 17 = 1 brings back the first frame.
  for (int i = 0; i < 15; ++i) a->draw(later.data(), 320, -240, 320 * 3);
  EXPECT_NE(first, second);  // two outputs take turns in one sequence
  b->draw(later.data(), 320, -240, 320 * 3);
  EXPECT_EQ(first, later);  // the 18th picture shows the first one's frame again

  DrawingSurface s;
  ASSERT_TRUE(s.allocate(320, -240));
  bool matched = false;
  // The shared sequence may have advanced before this test, so the index behind the first picture
  // is unknown and the frames are tried until one gives the same bytes.
  for (size_t f = 0; f < 17 && !matched; ++f) {
    a->drawFrame(s, f);
    matched = rowsOf(s) == first;
  }
  EXPECT_TRUE(matched);
}

TEST(IdlePicture, NarrowOutputsClipAndMissingFramesLeaveTheText) {
  auto idle = IdlePicture::create();
  DrawingSurface s;
  ASSERT_TRUE(s.allocate(100, -60));
  idle->drawFrame(s, 0);
  // Corner at (50 - 66, 30 - 100) = (-16, -70).
  EXPECT_EQ(at(s, 0, 0), framePixel(*idle, 0, 16, 70));
  // Bottom row of the animation: 15 + 70 = 85 and 99 + 16 = 115. Clipping has to skip source rows
  // and columns, not shift the picture.
  EXPECT_EQ(at(s, 99, 15), framePixel(*idle, 0, 115, 85));

  // Data that is not a GIF loads as 0 frames, and draw must then still paint the black ground and
  // the text.
  IdlePicture empty;
  const uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'g', 'i', 'f'};
  EXPECT_EQ(empty.load(junk, sizeof junk), 0u);
  ASSERT_TRUE(s.allocate(640, -360));
  empty.draw(s);
  int lit = 0;
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x) {
      Bgr p = at(s, x, y);
      if (p == kText)
        ++lit;
      else
        ASSERT_EQ(p, kBlack);
    }
  EXPECT_GT(lit, 100);
}

}  // namespace
}  // namespace engine
