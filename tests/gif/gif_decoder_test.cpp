/*
 * Runs decodeGif on files assembled in memory and on fixture files, and compares the resulting
 * RGBA pixels and delays. For the assembled ones, packCodes turns LZW codes into bytes and
 * GifBuilder wraps them in GIF blocks, so a test controls every field. The tests go from code
 * streams through composing frames on the canvas to cut and damaged input. Each decoded frame is a
 * full canvas, not just the rectangle its image covers.
 */
#include "media/gif_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace engine {
namespace {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;
using Rgba = std::array<uint8_t, 4>;

// A file that cannot be opened gives an empty vector and no error, so tests should check the size
// before relying on the contents.
Bytes readFixture(const std::string& name) {
  std::ifstream f(std::string(GIF_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

GifImage decode(const Bytes& b) { return decodeGif(b.data(), b.size()); }

// No bounds are checked: frame, x and y must lie inside the image. Rows follow each other without
// padding, so on a canvas 3 wide pixel (1, 2) starts at byte (2 * 3 + 1) * 4 = 28.
Rgba pixelAt(const GifImage& image, size_t frame, int x, int y) {
  const uint8_t* p = image.frame(frame).pixels + (size_t(y) * size_t(image.width) + size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Rgba opaque(Rgb c) { return {c[0], c[1], c[2], 255}; }

// Hand-written code streams: each code with the width the encoder uses at that point.
struct Code {
  int value;
  int bits;
};

// GIF packs codes from the lowest bit up. Codes 4, 1, 5 of 3 bits each add up to 4 + 8 + 320 =
// 0x14C, which comes out as the bytes 0x4C, 0x01. Values are not masked, so one too large for its
// width would spoil the code after it.
Bytes packCodes(const std::vector<Code>& codes) {
  Bytes out;
  uint32_t acc = 0;
  int count = 0;
  for (Code c : codes) {
    acc |= uint32_t(c.value) << count;
    count += c.bits;
    while (count >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      count -= 8;
    }
  }
  // The last bits go out in a byte of their own, with zeros above them.
  if (count > 0) out.push_back(uint8_t(acc));
  return out;
}

// Builds GIF files block by block.
class GifBuilder {
 public:
  // Writes the 13 bytes of signature and screen description, then the global colour table. An
  // empty palette leaves the table flag 0x80 clear, so the decoder expects no table.
  GifBuilder(int width, int height, const std::vector<Rgb>& palette, uint8_t background = 0) {
    bytes_ = {'G', 'I', 'F', '8', '9', 'a'};
    u16(width);
    u16(height);
    bytes_.push_back(palette.empty() ? 0 : uint8_t(0x80 | sizeBits(palette)));
    bytes_.push_back(background);
    bytes_.push_back(0);
    table(palette);
  }
  // Bit 0 of packed turns the transparent index on and bits 2 to 4 hold the disposal, so 0x09 is
  // disposal 2 with transparency. The delay is in hundredths of a second.
  GifBuilder& control(uint8_t packed, int delay, uint8_t transparent) {
    bytes_.insert(bytes_.end(), {0x21, 0xF9, 4, packed});
    u16(delay);
    bytes_.insert(bytes_.end(), {transparent, 0});
    return *this;
  }
  GifBuilder& image(int left, int top, int width, int height, int minCodeSize, const Bytes& data,
                    const std::vector<Rgb>& localPalette = {}, bool interlaced = false) {
    bytes_.push_back(0x2C);
    u16(left);
    u16(top);
    u16(width);
    u16(height);
    uint8_t packed = interlaced ? 0x40 : 0;
    if (!localPalette.empty()) packed |= uint8_t(0x80 | sizeBits(localPalette));
    bytes_.push_back(packed);
    table(localPalette);
    bytes_.push_back(uint8_t(minCodeSize));
    // A sub-block stores its length in one byte, so data is cut into pieces of at most 255: 300
    // bytes become 255 and 45. The zero length written after the loop ends the chain, and is all
    // that is written for empty data.
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      bytes_.push_back(uint8_t(n));
      bytes_.insert(bytes_.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    bytes_.push_back(0);
    return *this;
  }
  Bytes done() {
    // Adds the trailer to a copy, so the builder itself stays open for more blocks.
    Bytes b = bytes_;
    b.push_back(0x3B);
    return b;
  }

 private:
  // Gives the size field n of a table of 2 << n colours: 2 colours give 0, 4 give 1, 256 give 7.
  // The table is written without filling, so a palette needs a power of two from 2 to 256 colours;
  // otherwise the decoder would read following bytes as colours.
  static int sizeBits(const std::vector<Rgb>& p) {
    int n = 0;
    while ((2u << n) < p.size()) ++n;
    return n;
  }
  // Low byte first, as GIF requires: 60000 (0xEA60) is written as 0x60, 0xEA.
  void u16(int v) {
    bytes_.push_back(uint8_t(v));
    bytes_.push_back(uint8_t(v >> 8));
  }
  void table(const std::vector<Rgb>& p) {
    for (const Rgb& c : p) bytes_.insert(bytes_.end(), c.begin(), c.end());
  }
  Bytes bytes_;
};

// The four colours differ from each other and from black, so a pixel shows which index was drawn,
// and index 0 cannot be mistaken for an untouched canvas.
const std::vector<Rgb> kPalette = {{{10, 20, 30}}, {{200, 0, 0}}, {{0, 200, 0}}, {{0, 0, 200}}};

// Minimum code size 2: clear 4, end 5, first table entry 6.
TEST(GifLzw, HandWrittenCodeStreams) {
  // In the first case the literals 2 and 3 create entries 6 and 7, which fills the 3-bit range, so
  // the end code takes 4 bits. In the second, code 6 arrives before entry 6 exists and means the
  // previous string plus its own first index, here 1 1. When adding a case, work out the widths
  // this way, or the rest of the stream is misread.
  struct Case {
    const char* name;
    int width, height, minCodeSize;
    std::vector<Code> codes;
    // Expected palette index for each pixel, row by row, so it needs width * height items. Pixels
    // the stream never reaches are listed as 0.
    std::vector<uint8_t> indices;
  } cases[] = {
      {"literals, width grows after entry 7", 3, 1, 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 4}}, {1, 2, 3}},
      {"code of the entry about to be made", 3, 1, 2, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, {1, 1, 1}},
      {"table entry", 4, 1, 2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, {1, 2, 1, 2}},
      {"clear restores the first width",
       5,
       1,
       2,
       {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {1, 3}, {1, 3}, {5, 3}},
       {1, 2, 3, 1, 1}},
      {"string carries over into the next row",
       2,
       2,
       2,
       {{4, 3}, {1, 3}, {6, 3}, {2, 3}, {5, 4}},
       {1, 1, 1, 2}},
      {"code beyond the table ends the row only",
       2,
       2,
       2,
       {{4, 3}, {1, 3}, {7, 3}, {2, 3}, {3, 3}, {5, 4}},
       {1, 0, 2, 3}},
      {"no entry to refer to right after clear",
       2,
       2,
       2,
       {{4, 3}, {6, 3}, {1, 3}, {2, 3}, {5, 3}},
       {0, 0, 1, 2}},
      {"early end code", 3, 1, 2, {{4, 3}, {1, 3}, {5, 3}}, {1, 0, 0}},
      {"minimum code size above 11", 2, 1, 12, {{0xFFF, 12}, {0xFFF, 12}}, {0, 0}},
      {"minimum code size 0", 2, 1, 0, {{1, 1}, {0, 1}, {0, 1}}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifImage image = decode(GifBuilder(c.width, c.height, kPalette)
                                .image(0, 0, c.width, c.height, c.minCodeSize, packCodes(c.codes))
                                .done());
    ASSERT_EQ(image.frameCount(), 1u);
    for (int i = 0; i < c.width * c.height; ++i)
      EXPECT_EQ(pixelAt(image, 0, i % c.width, i / c.width), opaque(kPalette[c.indices[size_t(i)]]))
          << "pixel " << i;
  }
}

TEST(GifFixtures, FramesAndDelaysOfAnotherEncoder) {
  GifImage image = decode(readFixture("anim3.gif"));
  ASSERT_EQ(image.frameCount(), 3u);
  EXPECT_EQ(image.width, 16);
  EXPECT_EQ(image.height, 8);
  // Delays come out in milliseconds, ten times the hundredths stored in the file.
  EXPECT_EQ(image.delays, (std::vector<int32_t>{80, 200, 1500}));
  const Rgba expected[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  for (size_t f = 0; f < 3; ++f)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(pixelAt(image, f, x, y), expected[f]) << f << " " << x << "," << y;
}

// 96 x 96 pixels of 256 random colours: codes reach 12 bits and the table is cleared several times.
Bytes noisePicture() {
  Bytes ppm = readFixture("noise.ppm");
  // The array includes a closing zero that the file lacks, hence the sizeof minus 1, which is 13
  // bytes.
  const char header[] = "P6\n96 96\n255\n";
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns Bytes.
  EXPECT_EQ(ppm.size(), sizeof header - 1 + 96 * 96 * 3);
  EXPECT_EQ(std::memcmp(ppm.data(), header, sizeof header - 1), 0);
  return Bytes(ppm.begin() + long(sizeof header - 1), ppm.end());
}

TEST(GifFixtures, InterlacedAndPlainGiveTheSamePicture) {
  Bytes rgb = noisePicture();
  ASSERT_EQ(rgb.size(), size_t(96 * 96 * 3));
  for (const char* name : {"noise.gif", "noise_interlaced.gif"}) {
    SCOPED_TRACE(name);
    GifImage image = decode(readFixture(name));
    ASSERT_EQ(image.frameCount(), 1u);
    ASSERT_EQ(image.width, 96);
    // Counting mismatches gives one failure line instead of up to 9216.
    int wrong = 0;
    for (int i = 0; i < 96 * 96; ++i) {
      Rgba want{rgb[size_t(i) * 3], rgb[size_t(i) * 3 + 1], rgb[size_t(i) * 3 + 2], 255};
      wrong += pixelAt(image, 0, i % 96, i / 96) != want;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The second image has no control block of its own and gets 100, not the 80 of the image before
// it. The third has an explicit delay of 0, which stays 0 and is not replaced by that default.
TEST(GifCompose, DelayComesFromAControlExtensionSinceThePreviousImage) {
  Bytes one = packCodes({{4, 3}, {1, 3}, {5, 3}});
  GifImage image = decode(GifBuilder(1, 1, kPalette)
                              .control(0, 8, 0)
                              .image(0, 0, 1, 1, 2, one)
                              .image(0, 0, 1, 1, 2, one)
                              .control(0, 0, 0)
                              .image(0, 0, 1, 1, 2, one)
                              .done());
  EXPECT_EQ(image.delays, (std::vector<int32_t>{80, 100, 0}));
}

// The control block sits before the second image, and its disposal bits decide what that image's
// own transparent pixel becomes: with 0x09 it is the background colour with alpha 0, with 0x05 the
// red underneath stays.
TEST(GifCompose, TransparencyAndDisposal) {
  const Rgba red = opaque(kPalette[1]), green = opaque(kPalette[2]), blue = opaque(kPalette[3]);
  struct Case {
    const char* name;
    uint8_t packed;
    Rgba transparentPixel;
  } cases[] = {
      {"flag set, no disposal: canvas shows through", 0x01, red},
      {"flag set, leave in place", 0x05, red},
      {"flag set, to background: background colour, alpha 0", 0x09, {10, 20, 30, 0}},
      {"flag clear: the index is an ordinary colour", 0x08, green},
  };
  // First image all red; the second has index 2 (named transparent) then 3.
  Bytes reds = packCodes({{4, 3}, {1, 3}, {1, 3}, {5, 3}});
  Bytes greenBlue = packCodes({{4, 3}, {2, 3}, {3, 3}, {5, 3}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifImage image = decode(GifBuilder(2, 1, kPalette)
                                .image(0, 0, 2, 1, 2, reds)
                                .control(c.packed, 0, 2)
                                .image(0, 0, 2, 1, 2, greenBlue)
                                .done());
    ASSERT_EQ(image.frameCount(), 2u);
    EXPECT_EQ(pixelAt(image, 1, 0, 0), c.transparentPixel);
    EXPECT_EQ(pixelAt(image, 1, 1, 0), blue);
    // Drawing the second frame must not alter the pixels already stored for the first.
    EXPECT_EQ(pixelAt(image, 0, 0, 0), red);
  }
  // On the first image a transparent pixel leaves the canvas transparent black.
  GifImage first =
      decode(GifBuilder(2, 1, kPalette).control(0x01, 0, 2).image(0, 0, 2, 1, 2, greenBlue).done());
  EXPECT_EQ(pixelAt(first, 0, 0, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(pixelAt(first, 0, 1, 0), blue);
}

TEST(GifCompose, ImagesArePlacedAndClippedOnTheCanvas) {
  const std::vector<Rgb> local = {{{1, 1, 1}}, {{9, 8, 7}}};
  // Four pixels of local index 1: clear, 1, 6 ("11"), 6 ... with minimum code size 1 (clear 2, end 3).
  Bytes ones = packCodes({{2, 2}, {1, 2}, {4, 3}, {1, 3}, {3, 3}});
  const Rgba none{0, 0, 0, 0}, mark{9, 8, 7, 255};
  // The second image starts at (2, 2), so only its top left pixel is on the canvas. The third lies
  // wholly outside but still yields a frame, equal to the one before.
  GifImage image = decode(GifBuilder(3, 3, kPalette)
                              .image(1, 1, 2, 2, 1, ones, local)
                              .image(2, 2, 40, 40, 1, ones, local)
                              .image(60000, 60000, 2, 2, 1, ones, local)
                              .done());
  ASSERT_EQ(image.frameCount(), 3u);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(pixelAt(image, 0, x, y), (x >= 1 && y >= 1) ? mark : none) << x << "," << y;
  // The large image's first row reaches past the right edge; its rows beyond the data keep index 0.
  EXPECT_EQ(pixelAt(image, 1, 2, 2), mark);
  EXPECT_EQ(0, std::memcmp(image.frame(1).pixels, image.frame(2).pixels, image.frameBytes()));
}

// Images wholly right of the screen, or on a screen without width, change nothing and touch
// nothing (run under the sanitizers: no pointer is formed past the canvas or off a null one).
TEST(GifCompose, ImagesBesideTheScreenLeaveItAlone) {
  const std::vector<Rgb> local = {{{1, 1, 1}}, {{9, 8, 7}}};
  // Code 2 clears, 1 gives one pixel, 4 is the entry about to be made and gives two more, and the
  // next 1 gives the fourth; 3 ends. Entry 4 does not fit in 2 bits, so the width is 3 from there
  // on.
  Bytes ones = packCodes({{2, 2}, {1, 2}, {4, 3}, {1, 3}, {3, 3}});
  struct Case {
    // The second case starts exactly at the right edge, the first column that is outside. With
    // screen width 0 a frame has no bytes, so the pixel buffer must be empty.
    int screenW, screenH, left, top;
  } cases[] = {{3, 3, 5, 0}, {3, 3, 3, 2}, {0, 3, 1, 0}, {0, 3, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.screenW << "x" << c.screenH << " at " << c.left << "," << c.top);
    GifImage image =
        decode(GifBuilder(c.screenW, c.screenH, kPalette).image(c.left, c.top, 2, 2, 1, ones, local).done());
    ASSERT_EQ(image.pixels.size(), image.frameCount() * image.frameBytes());
    for (size_t i = 0; i < image.frameBytes(); ++i) EXPECT_EQ(image.pixels[i], 0) << i;
  }
}

TEST(GifCompose, MissingGlobalTableReadsAsBlack) {
  // Background 7 and indices 1 and 2 refer to a table that is not there. Index 1 is transparent
  // with disposal 2, so it takes the background, black with alpha 0, while index 2 becomes opaque
  // black.
  GifImage image = decode(GifBuilder(2, 1, {}, 7)
                              .control(0x09, 0, 1)
                              .image(0, 0, 2, 1, 2, packCodes({{4, 3}, {1, 3}, {2, 3}, {5, 3}}))
                              .done());
  ASSERT_EQ(image.frameCount(), 1u);
  EXPECT_EQ(pixelAt(image, 0, 0, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(pixelAt(image, 0, 1, 0), (Rgba{0, 0, 0, 255}));
}

TEST(GifDamage, InputThatIsNotAGifGivesNothing) {
  // The signature is matched by case, so lower-case gif89a is refused.
  for (std::string s :
       {std::string(), std::string("GI"), std::string("\x89PNG\r\n\x1a\n", 8), std::string("gif89a")}) {
    Bytes b(s.begin(), s.end());
    GifImage image = decode(b);
    EXPECT_EQ(image.frameCount(), 0u);
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 0);
  }
  EXPECT_EQ(decodeGif(nullptr, 100).frameCount(), 0u);
}

TEST(GifDamage, TruncatedFilesKeepWhatWasComplete) {
  Bytes anim = readFixture("anim3.gif");
  ASSERT_EQ(anim.back(), 0x3B);
  GifImage full = decode(anim);
  // Drops only the trailer byte; the frames must not depend on it.
  GifImage noTrailer = decode(Bytes(anim.begin(), anim.end() - 1));
  EXPECT_EQ(noTrailer.delays, full.delays);
  EXPECT_EQ(noTrailer.pixels, full.pixels);

  // Cut halfway through the pixel data: the rows before the cut are right, the rest index 0.
  Bytes noise = readFixture("noise.gif");
  GifImage half = decode(Bytes(noise.begin(), noise.begin() + long(noise.size() / 2)));
  ASSERT_EQ(half.frameCount(), 1u);
  Bytes rgb = noisePicture();
  // Only the first 10 of 96 rows are compared, which stays well before the cut.
  for (int i = 0; i < 96 * 10; ++i) {
    Rgba want{rgb[size_t(i) * 3], rgb[size_t(i) * 3 + 1], rgb[size_t(i) * 3 + 2], 255};
    ASSERT_EQ(pixelAt(half, 0, i % 96, i / 96), want) << "pixel " << i;
  }
  ASSERT_TRUE(noise[10] & 0x80);  // global table follows the 13-byte header
  EXPECT_EQ(pixelAt(half, 0, 95, 95), opaque(Rgb{noise[13], noise[14], noise[15]}));

  // Interlaced, cut after the three passes of even rows: those are whole, the last odd row is not there.
  Bytes interlaced = readFixture("noise_interlaced.gif");
  // The first three interlace passes bring 12, 12 and 24 rows, half of the 96, so three quarters
  // of the file ends among the odd rows. Row 95 comes last of all and must still be index 0.
  GifImage cut = decode(Bytes(interlaced.begin(), interlaced.begin() + long(interlaced.size() * 3 / 4)));
  ASSERT_EQ(cut.frameCount(), 1u);
  for (int y = 0; y < 96; y += 2)
    for (int x = 0; x < 96; ++x) {
      size_t i = size_t(y * 96 + x) * 3;
      ASSERT_EQ(pixelAt(cut, 0, x, y), (Rgba{rgb[i], rgb[i + 1], rgb[i + 2], 255})) << x << "," << y;
    }
  // Every odd row is decoded or, where the data stopped, index 0; none is left unwritten.
  Rgba indexZero = opaque(Rgb{interlaced[13], interlaced[14], interlaced[15]});
  for (int y = 1; y < 96; y += 2)
    for (int x = 0; x < 96; ++x) {
      size_t i = size_t(y * 96 + x) * 3;
      Rgba got = pixelAt(cut, 0, x, y);
      ASSERT_TRUE(got == indexZero || got == (Rgba{rgb[i], rgb[i + 1], rgb[i + 2], 255})) << x << "," << y;
    }
  EXPECT_EQ(pixelAt(cut, 0, 50, 95), indexZero);
}

TEST(GifDamage, SizesBeyondTheLimitAreRefusedOrBounded) {
  Bytes one = packCodes({{4, 3}, {1, 3}, {5, 3}});
  // At 4 bytes a pixel this canvas would need about 17 GB, so it must be refused before anything
  // is allocated for it.
  GifImage huge = decode(GifBuilder(65535, 65535, kPalette).image(0, 0, 1, 1, 2, one).done());
  EXPECT_EQ(huge.frameCount(), 0u);
  EXPECT_EQ(huge.width, 0);
  // A vast image on a small canvas with almost no data ends at once.
  GifImage vast = decode(GifBuilder(4, 4, kPalette).image(0, 0, 65535, 65535, 2, one).done());
  // Here the canvas is small and only the image is vast, so it is decoded: one pixel has data and
  // the others on the canvas get index 0.
  ASSERT_EQ(vast.frameCount(), 1u);
  EXPECT_EQ(pixelAt(vast, 0, 0, 0), opaque(kPalette[1]));
  EXPECT_EQ(pixelAt(vast, 0, 3, 3), opaque(kPalette[0]));
}

// Run under AddressSanitizer: no cut or flipped bit may read or write outside any buffer.
TEST(GifDamage, CutsAndBitFlipsStayInBounds) {
  // An ASSERT in the lambda leaves only the lambda, so the remaining damaged inputs are still
  // tried. Zero frames is an accepted result. Frames of zero bytes return early because their
  // pixel pointer may be null.
  auto check = [](const Bytes& b) {
    GifImage image = decodeGif(b.data(), b.size());
    ASSERT_EQ(image.pixels.size(), image.frameCount() * image.frameBytes());
    if (image.frameBytes() == 0) return;
    for (size_t i = 0; i < image.frameCount(); ++i) ASSERT_NE(image.frame(i).pixels, nullptr);
  };
  for (const char* name : {"anim3.gif", "noise_interlaced.gif"}) {
    Bytes gif = readFixture(name);
    ASSERT_FALSE(gif.empty());
    // Small files are cut at every length, larger ones at every 97th to limit the running time.
    size_t step = gif.size() > 1000 ? 97 : 1;
    for (size_t n = 0; n < gif.size(); n += step) check(Bytes(gif.begin(), gif.begin() + long(n)));
    // 900 bytes reach past the 13-byte header and a 768-byte table of 256 colours into the blocks
    // behind them.
    size_t flipSpan = std::min<size_t>(gif.size(), 900);
    for (size_t at = 0; at < flipSpan; ++at)
      for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        // The first three masks flip a single bit, 0xFF inverts the whole byte.
        Bytes damaged = gif;
        damaged[at] ^= mask;
        check(damaged);
      }
  }
}

}  // namespace
}  // namespace engine
