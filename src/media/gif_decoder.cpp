/*
 * Decodes a GIF held in memory into full-screen RGBA frames kept back to back in one buffer.
 * Decoder::run parses the blocks twice: the first pass counts the images, which sizes the buffer
 * and checks it against the limit, and the second decompresses each image onto a copy of the frame
 * before. Both passes must step over the same bytes, or the counts would differ. LZW codes are
 * drawn through the same Cursor that walks the blocks, so truncated data leaves pixels at index 0.
 */
#include "media/gif_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace engine {

GifFrame GifImage::frame(size_t index) const {
  GifFrame f;
  if (index >= frameCount()) return f;
  f.width = width;
  f.height = height;
  f.pixels = pixels.data() + index * frameBytes();
  f.delay = delays[index];
  return f;
}

namespace {

constexpr int kMaxCodeBits = 12;
constexpr int kMaxCodes = 1 << kMaxCodeBits;

// Reads past the end give 0 and leave the position where it is.
struct Cursor {
  const uint8_t* data;
  size_t length;
  size_t pos = 0;

  size_t remaining() const { return length - pos; }
  uint8_t byte() { return pos < length ? data[pos++] : 0; }
  uint16_t u16() {
    if (remaining() < 2) return 0;
    uint16_t v = uint16_t(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    return v;
  }
  void skip(size_t n) { pos += std::min(n, remaining()); }
};

// Ends after the zero length that closes a chain. At the end of the input byte() gives 0 as well,
// so a missing terminator cannot keep the loop running.
void skipSubBlocks(Cursor& c) {
  for (;;) {
    uint8_t n = c.byte();
    if (n == 0) return;
    c.skip(n);
  }
}

struct Palette {
  uint8_t rgb[256][3];
};

// Entries the file does not carry stay black.
void readPalette(Cursor& c, int sizeBits, Palette& p) {
  // Clearing first keeps an earlier image's colours out of a truncated table. sizeBits is 0 to 7:
  // 3 gives 16 entries, and 7 gives 256, which just fills rgb.
  std::memset(&p, 0, sizeof p);
  int count = 2 << sizeBits;
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) p.rgb[i][k] = c.byte();
}

// The LZW bit stream as it runs through the image's data sub-blocks; a sub-block cut short by
// the end of the input ends the data.
struct CodeReader {
  Cursor& c;
  size_t blockLeft = 0;
  bool ended = false;
  uint32_t bits = 0;
  int bitCount = 0;

  // Once ended is set no further byte is read, because what follows the zero length belongs to the
  // next block.
  bool nextByte(uint8_t& b) {
    while (blockLeft == 0) {
      if (ended) return false;
      uint8_t n = c.byte();
      if (n == 0) {
        ended = true;
        return false;
      }
      blockLeft = n;
    }
    if (c.remaining() == 0) {
      ended = true;
      blockLeft = 0;
      return false;
    }
    b = c.byte();
    --blockLeft;
    return true;
  }

  // Codes are packed low bits first. From the byte 0x8C, size 3 gives 4, then 1, and the two bits
  // left over (value 2) become the low bits of the next code. Returns -1 when the data ends before
  // a whole code.
  int read(int size) {
    while (bitCount < size) {
      uint8_t b;
      if (!nextByte(b)) return -1;
      bits |= uint32_t(b) << bitCount;
      bitCount += 8;
    }
    int code = int(bits & ((1u << size) - 1));
    bits >>= size;
    bitCount -= size;
    return code;
  }

  void skipRest() {
    if (ended) return;
    c.skip(blockLeft);
    blockLeft = 0;
    skipSubBlocks(c);
    ended = true;
  }
};

struct ControlExtension {
  uint8_t packed = 0;
  uint16_t delay = 0;
  uint8_t transparentIndex = 0;
};

struct ImageBlock {
  uint16_t left, top, width, height;
  bool interlaced;
  int minCodeSize;
  const Palette* table;
};

// Maps the n-th stored row to its place in the image, for both row orders.
class RowOrder {
 public:
  RowOrder(int height, bool interlaced) : height_(height), interlaced_(interlaced) {
    if (interlaced_) settle();
  }
  int row() const { return row_; }
  void advance() {
    if (!interlaced_) {
      ++row_;
      return;
    }
    row_ += kStep[pass_];
    settle();
  }
  // Position in storage order of image row r.
  static int storageIndex(int r, int height, bool interlaced) {
    if (!interlaced) return r;
    // n1 to n3 are the row counts of the first three passes. For height 10 the stored order is 0,
    // 8, 4, 2, 6, 1, 3, 5, 7, 9 and the counts are 2, 1 and 2, so row 5 is at 2 + 1 + 2 + 5 / 2 =
    // 7.
    int n1 = (height + 7) / 8, n2 = (height + 3) / 8, n3 = (height + 1) / 4;
    if (r % 8 == 0) return r / 8;
    if (r % 8 == 4) return n1 + r / 8;
    if (r % 4 == 2) return n1 + n2 + r / 4;
    return n1 + n2 + n3 + r / 2;
  }

 private:
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  // Passes over those that have no row in a short image: with height 3, row 8 leads past pass 1
  // (row 4) to row 2 of pass 2.
  void settle() {
    while (row_ >= height_ && pass_ < 3) {
      ++pass_;
      row_ = kStart[pass_];
    }
  }
  int height_;
  bool interlaced_;
  int pass_ = 0;
  int row_ = 0;
};

class Decoder {
 public:
  Decoder(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}

  GifImage run() {
    GifImage out;
    if (length_ < 3 || std::memcmp(bytes_, "GIF", 3) != 0) return out;
    size_t images = parse(nullptr);
    Cursor c{bytes_, length_};
    c.skip(6);
    int32_t w = c.u16();
    int32_t h = c.u16();
    size_t frameBytes = size_t(w) * size_t(h) * 4;
    // Dividing avoids overflow in images * frameBytes. A 1000 x 1000 screen takes 4000000 bytes a
    // frame, so 67 images pass and 68 are refused.
    if (frameBytes != 0 && images > kMaxGifDecodedBytes / frameBytes) return out;
    out.width = w;
    out.height = h;
    out.pixels.assign(images * frameBytes, 0);
    out.delays.reserve(images);
    expected_ = images;
    rowIndices_.assign(size_t(w), 0);
    tables_ = std::make_unique<Tables>();
    parse(&out);
    return out;
  }

 private:
  struct Tables {
    uint16_t prefix[kMaxCodes];
    uint8_t suffix[kMaxCodes];
    uint8_t first[kMaxCodes];
    uint8_t stack[kMaxCodes + 1];
  };

  // Without an output only the images are counted, so that every frame fits one allocation.
  size_t parse(GifImage* out) {
    Cursor c{bytes_, length_};
    c.skip(6);
    c.u16();
    c.u16();
    uint8_t screenPacked = c.byte();
    uint8_t backgroundIndex = c.byte();
    c.byte();  // pixel aspect ratio
    std::memset(&global_, 0, sizeof global_);
    if (screenPacked & 0x80) readPalette(c, screenPacked & 7, global_);
    // Without a global table the background is black (and always written with alpha 0).
    for (int k = 0; k < 3; ++k) background_[k] = global_.rgb[backgroundIndex][k];

    ControlExtension control;
    bool controlSinceImage = false;
    size_t images = 0;
    for (;;) {
      uint8_t introducer = c.byte();
      if (introducer == 0x2C) {
        ImageBlock block;
        block.left = c.u16();
        block.top = c.u16();
        block.width = c.u16();
        block.height = c.u16();
        uint8_t packed = c.byte();
        block.interlaced = (packed & 0x40) != 0;
        block.table = &global_;
        if (packed & 0x80) {
          readPalette(c, packed & 7, local_);
          block.table = &local_;
        }
        block.minCodeSize = c.byte();
        if (out && images < expected_) {
          // The file counts hundredths of a second, so 8 becomes 80 ms; an image with no control
          // extension since the one before gets 100 ms.
          out->delays.push_back(controlSinceImage ? int32_t(control.delay) * 10 : 100);
          decodeImage(c, block, control, *out, images);
        } else {
          skipSubBlocks(c);
        }
        ++images;
        controlSinceImage = false;
      } else if (introducer == 0x21) {
        uint8_t label = c.byte();
        uint8_t n = c.byte();
        if (label == 0xF9 && n == 4) {
          // A sub-block cut short by the end of the input reads as zeros.
          control.packed = c.byte();
          control.delay = uint16_t(c.byte() | (c.byte() << 8));
          control.transparentIndex = c.byte();
          controlSinceImage = true;
          n = c.byte();
        }
        while (n != 0) {
          c.skip(n);
          n = c.byte();
        }
      } else {
        break;
      }
    }
    return images;
  }

  void decodeImage(Cursor& c, const ImageBlock& block, const ControlExtension& control, GifImage& out,
                   size_t index) {
    size_t frameBytes = out.frameBytes();
    uint8_t* canvas = out.pixels.data() + index * frameBytes;
    // The canvas carries over from one image to the next.
    if (index > 0 && frameBytes > 0) std::memcpy(canvas, canvas - frameBytes, frameBytes);

    // An index is transparent only when the extension says so.
    int transparent = (control.packed & 1) ? control.transparentIndex : -1;
    // Disposal value 2 gives this image's transparent pixels the background colour with alpha 0;
    // otherwise they keep what the copied canvas shows.
    bool toBackground = ((control.packed >> 2) & 7) == 2;
    int canvasW = out.width, canvasH = out.height;
    int visible = block.left < canvasW ? std::min<int>(block.width, canvasW - block.left) : 0;
    auto compose = [&](int imageRow, int produced) {
      int y = block.top + imageRow;
      // Nothing of this row is on the screen: no pointer into the canvas is formed for it.
      if (y >= canvasH || visible <= 0) return;
      uint8_t* p = canvas + (size_t(y) * size_t(canvasW) + block.left) * 4;
      for (int x = 0; x < visible; ++x, p += 4) {
        // rowIndices_ is reused between rows, so entries from produced on are stale and count as
        // index 0.
        int g = x < produced ? rowIndices_[size_t(x)] : 0;
        if (g == transparent) {
          if (toBackground) {
            p[0] = background_[0];
            p[1] = background_[1];
            p[2] = background_[2];
            p[3] = 0;
          }
        } else {
          const uint8_t* rgb = block.table->rgb[g];
          p[0] = rgb[0];
          p[1] = rgb[1];
          p[2] = rgb[2];
          p[3] = 255;
        }
      }
    };

    CodeReader reader{c};
    int rowsDone = 0;
    int m = block.minCodeSize;
    // Codes start at m + 1 bits, so 11 is the largest m that fits 12. Outside these bounds the
    // loop at the end fills the image with index 0.
    if (block.width > 0 && block.height > 0 && m >= 1 && m <= 11) {
      Tables& t = *tables_;
      const int clear = 1 << m, end = clear + 1, firstFree = clear + 2;
      for (int i = 0; i < clear; ++i) {
        t.suffix[i] = uint8_t(i);
        t.first[i] = uint8_t(i);
      }
      // Entries left by an earlier image need no clearing, since codes above next are refused and
      // next restarts at firstFree.
      int size = m + 1, next = firstFree, prev = -1;
      int pending = 0;  // bytes waiting on t.stack, last one first out
      bool exhausted = false;
      RowOrder order(block.height, block.interlaced);
      for (; rowsDone < block.height && !exhausted; ++rowsDone, order.advance()) {
        int x = 0;
        while (x < block.width) {
          // A string can run past the end of a row; what is left on the stack opens the next one.
          // Columns beyond visible are counted but not stored, to keep the row position right.
          if (pending > 0) {
            uint8_t v = t.stack[--pending];
            if (x < visible) rowIndices_[size_t(x)] = v;
            ++x;
            continue;
          }
          int code = reader.read(size);
          if (code < 0) {
            exhausted = true;
            break;
          }
          if (code == clear) {
            size = m + 1;
            next = firstFree;
            prev = -1;
            continue;
          }
          if (code == end) break;
          if (code > next || (code == next && prev < 0)) break;  // not in the table
          int len = 0;
          int walk = code;
          // The code about to be defined stands for the previous string plus its own first index:
          // after 1 2 it means 1 2 1. That last index is pushed first because the stack is popped
          // backwards.
          if (code == next) {
            t.stack[len++] = t.first[prev];
            walk = prev;
          }
          bool tooLong = false;
          while (walk >= firstFree) {
            if (len >= kMaxCodes - 1) {
              tooLong = true;
              break;
            }
            t.stack[len++] = t.suffix[walk];
            walk = t.prefix[walk];
          }
          if (tooLong) break;
          t.stack[len++] = uint8_t(walk);
          uint8_t head = uint8_t(walk);
          // The first code after a clear has no predecessor and adds no entry. Once the table
          // holds 4096 codes it stays as it is until the next clear code.
          if (prev >= 0 && next < kMaxCodes) {
            t.prefix[next] = uint16_t(prev);
            t.suffix[next] = head;
            t.first[next] = t.first[prev];
            ++next;
          }
          // With m = 2 codes start at 3 bits; adding entry 7 makes next 8, so the following code
          // is read with 4 bits.
          if (next >= (1 << size) && size < kMaxCodeBits) ++size;
          prev = code;
          pending = len;
        }
        compose(order.row(), x);
      }
    }
    reader.skipRest();

    // Rows the data never reached keep index 0; only those inside the canvas cost anything.
    int lastRow = std::min<int>(block.height, canvasH - std::min<int>(block.top, canvasH));
    for (int r = 0; r < lastRow; ++r)
      if (RowOrder::storageIndex(r, block.height, block.interlaced) >= rowsDone) compose(r, 0);
  }

  const uint8_t* bytes_;
  size_t length_;
  Palette global_;
  Palette local_;
  uint8_t background_[3] = {0, 0, 0};
  size_t expected_ = 0;
  std::vector<uint8_t> rowIndices_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace

GifImage decodeGif(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return GifImage{};
  return Decoder(bytes, length).run();
}

}  // namespace engine
