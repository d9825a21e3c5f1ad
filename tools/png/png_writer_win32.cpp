// The PNG writer on Windows, where Debian has no libpng for mingw: the same files, packed
// with zlib directly.

#include <zlib.h>

#include <cstdio>
#include <vector>

#include "png_writer.h"

namespace engine::png {
namespace {

// Appends the value with its highest byte first, as PNG requires: 640 becomes 00 00 02 80.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The length counts only the data, while the checksum covers type and data, so start is taken
// after the length is written. With empty data, as for IEND, the checksum runs over the four type
// bytes alone.
void chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  put32(out, uint32_t(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// raw: height rows, each a filter byte (0) and width * 3 bytes of R, G, B.
bool writeRaw(const std::string& path, const std::vector<uint8_t>& raw, int width, int height) {
  // Room for the worst case. compress2 takes packedSize as the capacity and sets it to the bytes
  // used, to which the buffer is then cut.
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;
  packed.resize(packedSize);
  std::vector<uint8_t> header;
  put32(header, uint32_t(width));
  put32(header, uint32_t(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  std::vector<uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", {});
  // The whole file is built in memory first, so a compression failure neither creates nor
  // truncates a file.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool writePngRgb(const std::string& path, const uint8_t* rgb, int width, int height) {
  if (width <= 0 || height <= 0 || rgb == nullptr) return false;
  std::vector<uint8_t> raw;
  // One filter byte plus three bytes per pixel for each row: a 2 x 2 picture takes 14 bytes.
  raw.reserve(size_t(height) * (1 + size_t(width) * 3));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = rgb + size_t(y) * size_t(width) * 3;
    raw.insert(raw.end(), row, row + size_t(width) * 3);
  }
  return writeRaw(path, raw, width, height);
}

bool writePngBgrx(const std::string& path, const uint8_t* pixels, size_t pitch, int width, int height) {
  // A pitch shorter than a row of pixels is refused, since reading the last row could run past the
  // end of the surface.
  if (width <= 0 || height <= 0 || pixels == nullptr || pitch < size_t(width) * 4) return false;
  std::vector<uint8_t> raw;
  raw.reserve(size_t(height) * (1 + size_t(width) * 3));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = pixels + size_t(y) * pitch;
    for (int x = 0; x < width; ++x) {
      // Reorders B, G, R to R, G, B; the fourth byte is ignored, as is any padding up to the
      // pitch.
      raw.push_back(row[4 * x + 2]);
      raw.push_back(row[4 * x + 1]);
      raw.push_back(row[4 * x]);
    }
  }
  return writeRaw(path, raw, width, height);
}

}  // namespace engine::png
