/*
 * Encodes indexed frames as an animated GIF held in a byte vector. writeGif emits the header, one
 * global palette and a loop block, then for each frame its control block, a full-canvas image
 * descriptor and the output of lzwEncode cut into sub-blocks. lzwEncode passes its codes to
 * BitWriter, which packs them into bytes, lowest bits first.
 */
#include "gif_writer.h"

#include <algorithm>

namespace idleart {

namespace {

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(int code, int size) {
    // Fewer than 8 bits are pending between calls, so a 12-bit code makes at most 19 and fits.
    // Codes 4, 1, 6 at 3 bits each give 0x18C: byte 0x8C goes out and one bit stays.
    bits_ |= uint32_t(code) << count_;
    count_ += size;
    while (count_ >= 8) {
      out_.push_back(uint8_t(bits_));
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  void flush() {
    if (count_ > 0) out_.push_back(uint8_t(bits_));
    bits_ = 0;
    count_ = 0;
  }

 private:
  std::vector<uint8_t>& out_;
  uint32_t bits_ = 0;
  int count_ = 0;
};

void putU16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

}  // namespace

std::vector<uint8_t> lzwEncode(const uint8_t* indices, size_t count, int minCodeSize) {
  constexpr int kMaxCodes = 4096;
  const int alphabet = 1 << minCodeSize;
  const int clear = alphabet, end = clear + 1, firstFree = clear + 2;
  // One row per code and one column per index, with -1 for no entry. Each index must be below
  // alphabet, or the lookup lands in another row.
  std::vector<int16_t> child(size_t(kMaxCodes) * size_t(alphabet), -1);
  std::vector<uint8_t> out;
  BitWriter bits(out);
  int size = minCodeSize + 1;
  int next = firstFree;
  int sinceClear = 0;
  // The reader learns each entry one code late, so the width follows its table, not ours.
  auto emit = [&](int code) {
    bits.put(code, size);
    ++sinceClear;
    int readerEntries = std::min(kMaxCodes, firstFree + sinceClear - 1);
    // With minCodeSize 2, firstFree is 6 and codes start at 3 bits. After the third code
    // readerEntries is 8, so the fourth is written with 4 bits.
    if (readerEntries >= (1 << size) && size < 12) ++size;
  };
  auto restart = [&] {
    // The clear code still goes out at the old width; only then does the width drop back.
    bits.put(clear, size);
    std::fill(child.begin(), child.end(), int16_t(-1));
    size = minCodeSize + 1;
    next = firstFree;
    sinceClear = 0;
  };
  restart();
  if (count > 0) {
    int prefix = indices[0];
    for (size_t i = 1; i < count; ++i) {
      int c = indices[i];
      int16_t& slot = child[size_t(prefix) * size_t(alphabet) + size_t(c)];
      if (slot >= 0) {
        prefix = slot;
        continue;
      }
      emit(prefix);
      if (next < kMaxCodes) {
        slot = int16_t(next++);
      } else {
        // All 4096 codes are taken, so the table starts over. The pending index c is not lost: it
        // becomes the next prefix.
        restart();
      }
      prefix = c;
    }
    emit(prefix);
  }
  bits.put(end, size);
  bits.flush();
  return out;
}

std::vector<uint8_t> writeGif(int width, int height, const std::vector<Rgb>& palette,
                              const std::vector<GifWriterFrame>& frames) {
  int sizeBits = 0;
  while ((2 << sizeBits) < int(palette.size()) && sizeBits < 7) ++sizeBits;
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  putU16(out, unsigned(width));
  putU16(out, unsigned(height));
  // Five colours give sizeBits 2, a table of 2 << 2 = 8 entries with the last three black, and a
  // packed byte of 0xA2.
  out.push_back(uint8_t(0x80 | (sizeBits << 4) | sizeBits));
  out.push_back(0);  // background index
  out.push_back(0);  // aspect ratio
  for (int i = 0; i < (2 << sizeBits); ++i) {
    Rgb c = i < int(palette.size()) ? palette[size_t(i)] : Rgb{0, 0, 0};
    out.insert(out.end(), c.begin(), c.end());
  }
  const uint8_t loop[] = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S', 'C', 'A', 'P',
                          'E',  '2',  '.', '0', 3,   1,   0,   0,   0};
  out.insert(out.end(), loop, loop + sizeof loop);
  // GIF requires a minimum code size of at least 2, even for a two-colour palette.
  int minCodeSize = std::max(2, sizeBits + 1);
  for (const GifWriterFrame& f : frames) {
    out.insert(out.end(), {0x21, 0xF9, 4, f.controlPacked});
    putU16(out, f.delay);
    out.push_back(f.transparentIndex);
    out.push_back(0);
    out.push_back(0x2C);
    putU16(out, 0);
    putU16(out, 0);
    putU16(out, unsigned(width));
    putU16(out, unsigned(height));
    out.push_back(0);
    out.push_back(uint8_t(minCodeSize));
    std::vector<uint8_t> data = lzwEncode(f.indices.data(), f.indices.size(), minCodeSize);
    // A sub-block's length must fit one byte: 600 bytes become 255, 255 and 90, and the zero after
    // the loop ends the image data.
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      out.push_back(uint8_t(n));
      out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace idleart
