/*
 * Writes 8-bit RGB PNG files through libpng, one row at a time. Both public functions go through
 * one routine, which takes packed RGB rows as they are and converts B, G, R, X rows in a scratch
 * buffer. Any libpng error jumps back to its setjmp, so cleanup and the result are handled in one
 * place.
 */
#include "png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

namespace engine::png {
namespace {

enum class Order { Rgb, Bgrx };

bool write(const std::string& path, const uint8_t* pixels, size_t pitch, int width, int height, Order order) {
  if (pixels == nullptr || width <= 0 || height <= 0) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // Allocated before setjmp: nothing with a destructor may be skipped by libpng's longjmp.
  std::vector<uint8_t> row(order == Order::Bgrx ? size_t(width) * 3 : 0);
  volatile bool ok = false;  // read after a longjmp
  // The first pass returns 0 and writes the file; a libpng error returns here with a nonzero
  // value, skipping the body and leaving ok false.
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);  // rows stay readable as written
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
      const uint8_t* source = pixels + size_t(y) * pitch;
      if (order == Order::Bgrx) {
        for (int x = 0; x < width; ++x) {
          // Swaps blue and red and drops the fourth byte: 10 20 30 0 becomes 30 20 10.
          row[3 * size_t(x)] = source[4 * size_t(x) + 2];
          row[3 * size_t(x) + 1] = source[4 * size_t(x) + 1];
          row[3 * size_t(x) + 2] = source[4 * size_t(x)];
        }
        source = row.data();
      }
      png_write_row(png, source);
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
  // fclose stands first so that it runs even after a failure; it also reports errors in flushing
  // the last buffered bytes.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// A negative width would turn into a huge pitch, so it becomes 0 here and write rejects the size.
bool writePngRgb(const std::string& path, const uint8_t* rgb, int width, int height) {
  return write(path, rgb, size_t(width > 0 ? width : 0) * 3, width, height, Order::Rgb);
}

bool writePngBgrx(const std::string& path, const uint8_t* pixels, size_t pitch, int width, int height) {
  return write(path, pixels, pitch, width, height, Order::Bgrx);
}

}  // namespace engine::png
