// The tools' PNG writer: what a PNG reader gets back is exactly the pixels given, for packed
// RGB rows and for padded B, G, R, X rows; sizes and paths that cannot work are refused.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "png_writer.h"

namespace engine::png {
namespace {

// The file's pixels as RGB, or empty when it is not a readable PNG of that size.
std::vector<uint8_t> readRgb(const std::string& path, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  if (int(image.width) != width || int(image.height) != height) {
    png_image_free(&image);
    return {};
  }
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  return rgb;
}

TEST(PngWriter, PixelsComeBackExactly) {
  struct Case {
    const char* what;
    bool bgrx;
    int width, height;
    size_t pitch;  // bytes from one row to the next
  } cases[] = {
      {"rgb 3x2", false, 3, 2, 9},
      {"rgb 1x1", false, 1, 1, 3},
      {"bgrx 5x3 padded rows", true, 5, 3, 32},
      {"bgrx 640x4 packed rows", true, 640, 4, 2560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> pixels(c.pitch * size_t(c.height), 0xEE);
    std::vector<uint8_t> expected;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        uint8_t r = uint8_t(x * 7 + y), g = uint8_t(x * 13 + 100), b = uint8_t(y * 31 + x);
        expected.insert(expected.end(), {r, g, b});
        uint8_t* p = pixels.data() + size_t(y) * c.pitch + size_t(x) * (c.bgrx ? 4 : 3);
        if (c.bgrx) {
          p[0] = b, p[1] = g, p[2] = r, p[3] = 0x99;  // X is dropped
        } else {
          p[0] = r, p[1] = g, p[2] = b;
        }
      }
    std::string path = ::testing::TempDir() + "png_writer_test.png";
    bool ok = c.bgrx ? writePngBgrx(path, pixels.data(), c.pitch, c.width, c.height)
                     : writePngRgb(path, pixels.data(), c.width, c.height);
    ASSERT_TRUE(ok);
    EXPECT_EQ(readRgb(path, c.width, c.height), expected);
    std::remove(path.c_str());
  }
}

TEST(PngWriter, RefusesWhatCannotBeWritten) {
  uint8_t pixel[4] = {1, 2, 3, 4};
  std::string path = ::testing::TempDir() + "png_writer_refused.png";
  EXPECT_FALSE(writePngRgb(path, pixel, 0, 1));
  EXPECT_FALSE(writePngRgb(path, pixel, 1, -1));
  EXPECT_FALSE(writePngBgrx(path, nullptr, 4, 1, 1));
  EXPECT_FALSE(writePngRgb("/nonexistent-folder/x.png", pixel, 1, 1));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(f, nullptr);
  if (f) std::fclose(f);
}

}  // namespace
}  // namespace engine::png
