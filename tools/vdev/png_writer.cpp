/*
 * Compresses an RGB buffer in memory, then writes it as a PNG with a single IDAT chunk.
 * Compression comes before fopen, so a zlib failure leaves an existing file at that path
 * untouched.
 */
#include "png_writer.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace engine::vdev {

namespace {

void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The checksum covers the type and the data but not the length, hence the start at head + 4. IEND
// has no data: crc32 with a null pointer would reset the running value, so it is skipped.
bool writeChunk(FILE* f, const char type[4], const uint8_t* data, size_t length) {
  uint8_t head[8];
  storeBe32(head, uint32_t(length));
  for (int i = 0; i < 4; ++i) head[4 + i] = uint8_t(type[i]);
  uLong crc = crc32(0, head + 4, 4);
  if (length) crc = crc32(crc, data, uInt(length));
  uint8_t tail[4];
  storeBe32(tail, uint32_t(crc));
  return std::fwrite(head, 1, 8, f) == 8 && (length == 0 || std::fwrite(data, 1, length, f) == length) &&
         std::fwrite(tail, 1, 4, f) == 4;
}

}  // namespace

bool writePng(const std::string& path, const uint8_t* rgb, int width, int height) {
  if (width <= 0 || height <= 0 || !rgb) return false;
  const size_t rowBytes = size_t(width) * 3;
  // Each row gains one filter byte: 640x360 takes (1920 + 1) * 360 = 691560 bytes.
  std::vector<uint8_t> raw((rowBytes + 1) * size_t(height));
  for (size_t y = 0; y < size_t(height); ++y) {
    raw[y * (rowBytes + 1)] = 0;  // filter: none
    std::copy(rgb + y * rowBytes, rgb + (y + 1) * rowBytes, raw.begin() + long(y * (rowBytes + 1) + 1));
  }
  // Goes in as the worst-case size; compress2 replaces it with the real one.
  uLongf packedLength = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedLength);
  if (compress2(packed.data(), &packedLength, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;

  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return false;
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t ihdr[13];
  storeBe32(ihdr, uint32_t(width));
  storeBe32(ihdr + 4, uint32_t(height));
  ihdr[8] = 8;   // bits per sample
  ihdr[9] = 2;   // truecolour
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  bool ok = std::fwrite(signature, 1, 8, f.get()) == 8 && writeChunk(f.get(), "IHDR", ihdr, 13) &&
            writeChunk(f.get(), "IDAT", packed.data(), packedLength) && writeChunk(f.get(), "IEND", nullptr, 0);
  // Closing comes first so it happens even after a failed write, and its result counts because
  // buffered bytes may only fail here.
  return std::fclose(f.release()) == 0 && ok;
}

}  // namespace engine::vdev
