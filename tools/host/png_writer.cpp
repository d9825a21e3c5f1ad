/*
 * Builds a complete PNG in memory, then writes it to disk in one call. Rows are repacked to tight
 * RGB, compressed as one zlib stream and wrapped in chunks appended to a single buffer. The file
 * is opened only once compression has succeeded, so a failure there leaves an existing file
 * untouched.
 */
#include "png_writer.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  put32(out, uint32_t(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, so start is taken after the length field.
  put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

}  // namespace

bool writePngFromBgrx(const std::string& path, const uint8_t* pixels, int32_t pitch,
                      uint32_t width, uint32_t height) {
  std::vector<uint8_t> raw;
  // Each row has one leading filter byte: a width of 2 takes 1 + 2 * 3 = 7 bytes.
  raw.reserve(size_t(height) * (1 + size_t(width) * 3));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const uint8_t* row = pixels + size_t(y) * size_t(pitch);
    for (uint32_t x = 0; x < width; ++x) {
      raw.push_back(row[4 * x + 2]);
      raw.push_back(row[4 * x + 1]);
      raw.push_back(row[4 * x]);
    }
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;
  packed.resize(packedSize);

  std::vector<uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  std::vector<uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", {});

  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // fclose runs even after a short write, and its result counts because buffered bytes may fail
  // only here.
  return std::fclose(f) == 0 && ok;
}
