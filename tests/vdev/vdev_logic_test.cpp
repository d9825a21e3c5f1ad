/*
 * Checks the parts of vdev inside the test process: picture conversion, PNG output, placement,
 * frame numbers, statistics, the microphone queue and option parsing. The conversion tests share
 * one 4 x 4 pattern, which encode() writes in a given memory layout and pictureToRgb() must bring
 * back as top-down RGB. Times are passed in as plain numbers, so rates, delays and queue levels
 * don't depend on the real clock.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "frame_number_reader.h"
#include "microphone_queue.h"
#include "picture_format.h"
#include "picture_stats.h"
#include "png_writer.h"
#include "vdev_options.h"

#ifdef VDEV_HAVE_TESTMEDIA
#include "testmedia/test_picture.h"
#endif

namespace engine::vdev {
namespace {

struct Rgb {
  uint8_t r, g, b;
};
struct Yuv {
  uint8_t y, u, v;
};
// Limited-range BT.601 values of the four colours.
constexpr Rgb kRgb[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
// Entry i is the colour of kRgb[i]; blockAt() gives one index for both tables, so their order must
// stay the same.
constexpr Yuv kYuv[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};

// A 4 x 4 picture of four 2 x 2 blocks: red, green / blue, white.
int blockAt(int x, int y) { return (y / 2) * 2 + x / 2; }

// y counts picture rows from the top, row is the place in memory: with 4 rows and bottomUp,
// picture row 0 is stored as row 3.
std::vector<uint8_t> encode(const PictureFormat& f) {
  const int w = f.width, h = f.rows;
  std::vector<uint8_t> out(pictureBytes(f));
  for (int y = 0; y < h; ++y) {
    int row = f.bottomUp ? h - 1 - y : y;
    for (int x = 0; x < w; ++x) {
      int c = blockAt(x, y);
      switch (f.layout) {
        case 0: {
          uint8_t* p = &out[size_t(row * w + x) * 3];
          p[0] = kRgb[c].b, p[1] = kRgb[c].g, p[2] = kRgb[c].r;
          break;
        }
        case 1: {
          // Two pixels share four bytes, Y0 U Y1 V: for x = 3 the pair starts at byte 4 and its
          // luma goes to byte 6.
          uint8_t* p = &out[size_t(row * w * 2 + (x / 2) * 4)];
          p[(x % 2) * 2] = kYuv[c].y;
          p[1] = kYuv[c].u;
          p[3] = kYuv[c].v;
          break;
        }
        case 2:
          out[size_t(row * w + x)] = kYuv[c].y;
          // For 4 x 4, luma takes bytes 0 to 15, u 16 to 19 and v 20 to 23. Four pixels write each
          // chroma sample, all the same value because it covers exactly one colour block.
          out[size_t(w * h + (row / 2) * (w / 2) + x / 2)] = kYuv[c].u;
          out[size_t(w * h * 5 / 4 + (row / 2) * (w / 2) + x / 2)] = kYuv[c].v;
          break;
        default: {
          uint8_t* p = &out[size_t(row * w + x) * 4];
          p[0] = 255, p[1] = kRgb[c].r, p[2] = kRgb[c].g, p[3] = kRgb[c].b;
          break;
        }
      }
    }
  }
  return out;
}

// A negative height means rows stored bottom-up. The expected picture is the same for each case,
// so a missed flip would show blue and white on top.
TEST(VdevPicture, EveryLayoutConvertsToTopDownRgb) {
  const struct {
    const char* name;
    int32_t height;
    int32_t layout;
  } cases[] = {{"bgr24 top-down", 4, 0}, {"bgr24 bottom-up", -4, 0}, {"yuy2", 4, 1},
               {"i420", 4, 2},           {"argb top-down", 4, 3},    {"argb bottom-up", -4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PictureFormat f = pictureFormatFor(4, c.height, c.layout);
    std::vector<uint8_t> picture = encode(f);
    std::vector<uint8_t> rgb(4 * 4 * 3);
    ASSERT_TRUE(pictureToRgb(picture.data(), picture.size(), f, rgb.data()));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const Rgb& want = kRgb[blockAt(x, y)];
        const uint8_t* got = &rgb[size_t(y * 4 + x) * 3];
        // Rounded 8-bit YUV doesn't convert back exactly: red as 81, 90, 240 gives about 254.4,
        // hence the tolerance.
        EXPECT_NEAR(got[0], want.r, 3) << x << "," << y;
        EXPECT_NEAR(got[1], want.g, 3) << x << "," << y;
        EXPECT_NEAR(got[2], want.b, 3) << x << "," << y;
      }
  }
}

TEST(VdevPicture, ShortOrUnknownPicturesAreHandledSafely) {
  PictureFormat f = pictureFormatFor(4, 4, 0);
  std::vector<uint8_t> picture = encode(f);
  // Only the first two rows arrived (in an exactly sized heap block, so an over-read shows).
  std::vector<uint8_t> half(picture.begin(), picture.begin() + 4 * 3 * 2);
  // The 0x55 fill tells blacked rows from untouched ones: the 24 bytes given cover rows 0 and 1,
  // so bytes 24 to 47 must have been set to 0.
  std::vector<uint8_t> rgb(4 * 4 * 3, 0x55);
  ASSERT_TRUE(pictureToRgb(half.data(), half.size(), f, rgb.data()));
  EXPECT_EQ(rgb[0], 255);
  for (size_t i = 4 * 3 * 2; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], 0) << i;
  EXPECT_TRUE(pictureToRgb(nullptr, 0, pictureFormatFor(4, 4, 2), rgb.data()));
  EXPECT_FALSE(pictureToRgb(picture.data(), picture.size(), pictureFormatFor(4, 4, 7), rgb.data()));
  EXPECT_EQ(pictureBytes(pictureFormatFor(0, 4, 0)), 0u);
  EXPECT_EQ(pictureBytes(pictureFormatFor(640, -360, 2)), 640u * 360 * 3 / 2);
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(VdevPicture, PngHoldsTheRowsWithValidChunks) {
  const int w = 3, h = 2;
  std::vector<uint8_t> rgb(w * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 13);
  std::string path = ::testing::TempDir() + "vdev_png_test.png";
  ASSERT_TRUE(png::writePngRgb(path, rgb.data(), w, h));
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  ASSERT_GT(file.size(), 8u);
  ASSERT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  std::vector<uint8_t> idat;
  std::vector<std::string> types;
  size_t at = 8;
  // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte CRC, so none is shorter than
  // 12. The CRC covers type and data but not the length.
  while (at + 12 <= file.size()) {
    uint32_t length = be32(&file[at]);
    ASSERT_LE(at + 12 + length, file.size());
    std::string type(file.begin() + long(at + 4), file.begin() + long(at + 8));
    types.push_back(type);
    EXPECT_EQ(crc32(0, &file[at + 4], 4 + length), be32(&file[at + 8 + length])) << type;
    if (type == "IHDR") {
      EXPECT_EQ(be32(&file[at + 8]), uint32_t(w));
      EXPECT_EQ(be32(&file[at + 12]), uint32_t(h));
      EXPECT_EQ(file[at + 16], 8);
      EXPECT_EQ(file[at + 17], 2);
    }
    if (type == "IDAT") idat.insert(idat.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + length));
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Each row follows one filter byte, 0 for unfiltered, so 2 rows of 3 * 3 + 1 make 20 bytes.
  // rawLength gives uncompress the room and comes back as the length produced.
  std::vector<uint8_t> raw(size_t(h) * (w * 3 + 1));
  uLongf rawLength = uLongf(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &rawLength, idat.data(), uLong(idat.size())), Z_OK);
  ASSERT_EQ(rawLength, raw.size());
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(raw[size_t(y) * (w * 3 + 1)], 0);
    for (int i = 0; i < w * 3; ++i) EXPECT_EQ(raw[size_t(y) * (w * 3 + 1) + 1 + i], rgb[size_t(y * w * 3 + i)]);
  }
}

// 1920 x 1080 at width 640 is 360 high, leaving (480 - 360) / 2 = 60 rows above. 720 x 1280 at
// height 720 would be 405 wide, is cut to 400 and starts at (1280 - 400) / 2 = 440. 1280 x 720 at
// width 1920 is 1080 high, 2 rows short of the output, so it is stretched instead of getting bars.
TEST(VdevPicture, PlacementKeepsTheAspect) {
  const struct {
    int32_t sw, sh, w, rows;
    Placement want;
  } cases[] = {
      {1920, 1080, 640, 480, {0, 60, 640, 360}},    // bars above and below
      {1280, 720, 1280, 960, {0, 120, 1280, 720}},  //
      {720, 1280, 1280, 720, {440, 0, 400, 720}},   // bars left and right, width a multiple of 8
      {1280, 720, 1920, 1082, {0, 0, 1920, 1082}},  // within the tolerance: fills
      {0, 720, 640, 360, {0, 0, 640, 360}},         // nothing to place by
  };
  for (const auto& c : cases) {
    Placement p = placePicture(c.sw, c.sh, c.w, c.rows);
    EXPECT_EQ(p.x, c.want.x) << c.sw << "x" << c.sh;
    EXPECT_EQ(p.y, c.want.y) << c.sw << "x" << c.sh;
    EXPECT_EQ(p.width, c.want.width) << c.sw << "x" << c.sh;
    EXPECT_EQ(p.height, c.want.height) << c.sw << "x" << c.sh;
  }
}

#ifdef VDEV_HAVE_TESTMEDIA
TEST(VdevPicture, FrameNumberOfALetterboxedPicture) {
  // A 16:9 test picture placed into a 640 x 480 BGR24 output, grey from its luma.
  const int sw = 640, sh = 360, w = 640, rows = 480, y0 = 60;
  testmedia::TestPicture source(sw, sh);
  source.draw(1234);
  std::vector<uint8_t> out(size_t(w) * rows * 3, 16);
  // Luma comes first in the source bytes, and memset spreads it over all three channels. Source
  // row 0 lands on output row 60, (480 - 360) / 2.
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) std::memset(&out[(size_t(y + y0) * w + x) * 3], source.bytes()[size_t(y * sw + x)], 3);
  PictureFormat f = pictureFormatFor(w, rows, 0);
  FrameNumberReader guessing;
  EXPECT_EQ(guessing.read(out.data(), out.size(), f), 1234u);
  FrameNumberReader told;
  told.setSource(1280, 720);
  EXPECT_EQ(told.read(out.data(), out.size(), f), 1234u);
  told.setSource(720, 1280);  // a wrong shape finds nothing rather than a wrong number
  EXPECT_EQ(told.read(out.data(), out.size(), f), std::nullopt);
}
#endif

// Each numbered picture counts once, as in order, out of order or repeated; missing counts skipped
// numbers. In 1, 3, 4, 8 these are 2, 5, 6 and 7. In 1, 2, 4, 3, 5 the 3 is counted missing when 4
// comes, and its late arrival doesn't take that back.
TEST(VdevStats, FrameNumberOrder) {
  const struct {
    const char* name;
    std::vector<uint32_t> numbers;
    uint64_t inOrder, missing, outOfOrder, repeated;
  } cases[] = {
      {"in order", {1, 2, 3}, 3, 0, 0, 0},
      {"gap", {1, 3, 4, 8}, 4, 4, 0, 0},
      {"late picture", {1, 2, 4, 3, 5}, 4, 1, 1, 0},
      {"repeat", {5, 5, 6}, 2, 0, 0, 1},
      {"wraps at 24 bits", {0xFFFFFE, 0xFFFFFF, 0, 1}, 4, 0, 0, 0},
  };
  for (const auto& c : cases) {
    PictureStats s;
    double t = 0;
    for (uint32_t n : c.numbers) s.add(t += 0.1, n, std::nullopt, false, false);
    s.add(t += 0.1, std::nullopt, std::nullopt, false, false);  // an unreadable picture
    EXPECT_EQ(s.counts().pictures, c.numbers.size() + 1) << c.name;
    EXPECT_EQ(s.counts().numbered, c.numbers.size()) << c.name;
    EXPECT_EQ(s.counts().inOrder, c.inOrder) << c.name;
    EXPECT_EQ(s.counts().missing, c.missing) << c.name;
    EXPECT_EQ(s.counts().outOfOrder, c.outOfOrder) << c.name;
    EXPECT_EQ(s.counts().repeated, c.repeated) << c.name;
  }
}

TEST(VdevStats, RateAndDelayPerTick) {
  PictureStats s;
  // The 15 odd pictures of 31 have 4 ms more delay, so the mean above the smallest is 15 * 4 / 31,
  // about 1.94 ms; the constant 100 drops out.
  for (int i = 0; i < 31; ++i) s.add(i / 30.0, std::nullopt, 100.0 + (i % 2) * 0.004, false, false);
  PictureStats::Tick t = s.tick(1.0);
  EXPECT_NEAR(t.rate, 31.0, 0.01);
  EXPECT_NEAR(t.latencyMs, 2.0, 0.1);  // half the pictures 4 ms later than the fastest
  t = s.tick(2.0);
  EXPECT_EQ(t.rate, 0.0);
  EXPECT_EQ(t.latencyMs, -1.0);
}

TEST(VdevStats, DelayBaselineFollowsAChangeOfClock) {
  // Idle pictures stamped by one clock, then streamed ones by another 2 s behind it: the
  // delay beyond the fastest picture is measured within the new clock only.
  const struct {
    const char* name;
    double first, second;
  } cases[] = {{"later clock", 0.010, 2.010}, {"earlier clock", 2.010, 0.010}};
  for (const auto& c : cases) {
    PictureStats s;
    for (int i = 0; i < 10; ++i) s.add(i / 30.0, std::nullopt, c.first, false, false);
    for (int i = 10; i < 20; ++i) s.add(i / 30.0, std::nullopt, c.second + (i % 2) * 0.004, false, false);
    // Five pictures at 0 and five at 4 ms average 2.0. Including the ten of the old clock would
    // give 1.0 even with separate baselines.
    EXPECT_NEAR(s.tick(1.0).latencyMs, 2.0, 0.1) << c.name;
  }
}

TEST(VdevMicrophone, QueueDrainsAtItsRate) {
  // At 2 bytes a sample the queue drains 96000 bytes a second, so 50 ms take 4800. write() returns
  // the bytes held after the call.
  MicrophoneQueue q(48000.0);
  EXPECT_EQ(q.write(9600, 10.0), 9600u);   // 100 ms of sound
  EXPECT_EQ(q.write(0, 10.05), 4800u);     // half of it played
  EXPECT_EQ(q.write(1920, 10.05), 6720u);  // same instant: only adds
  EXPECT_EQ(q.write(0, 9.0), 6720u);       // a clock step back drains nothing
  EXPECT_EQ(q.queued(20.0), 0u);
  // The device holds at most a minute.
  EXPECT_EQ(q.write(100'000'000, 30.0), 48000u * 2 * 60);
}

TEST(VdevOptions, ParsesAndRejects) {
  const struct {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"--mode", "device", "--protocol", "2", "--slots", "1,0,1"}, true},
      {{"--mic-status", "fail", "--camera-status", "fail", "--no-mic"}, true},
      {{"--mode", "usb"}, false},
      {{"--slots", "4"}, false},
      {{"--slots", "0,"}, false},
      {{"--width"}, false},
      {{"--width", "12x"}, false},
      {{"--fps", "nan"}, false},
      {{"--bogus", "1"}, false},
      {{"stray"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"vdev"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    VdevOptions o;
    std::string error;
    bool help = false;
    EXPECT_EQ(parseVdevOptions(int(argv.size()), argv.data(), o, error, help), c.ok) << c.args[0] << " " << error;
  }
  VdevOptions o;
  std::string error;
  bool help = false;
  const char* argv[] = {"vdev", "--mode", "device", "--protocol", "2", "--slots", "1,0,1", "--mic-status", "0"};
  ASSERT_TRUE(parseVdevOptions(9, argv, o, error, help));
  EXPECT_EQ(o.mode, Mode::Device);
  EXPECT_EQ(o.protocol, 2u);
  // Slots come out sorted and without duplicates. Below, a status of 0 is a value to answer with,
  // kept apart from "fail".
  EXPECT_EQ(o.slots, (std::vector<int>{0, 1}));
  EXPECT_EQ(o.micStatus, 0u);
  EXPECT_FALSE(o.micStatusFails);
}

// The flag puts the slot number before the extension. The dot in /t.d/a belongs to the folder, so
// the number goes at the end, and {slot} is replaced even with the flag off.
TEST(VdevOptions, PathPerSlot) {
  EXPECT_EQ(slotPath("/t/a.png", 2, false), "/t/a.png");
  EXPECT_EQ(slotPath("/t/a.png", 2, true), "/t/a-2.png");
  EXPECT_EQ(slotPath("/t.d/a", 1, true), "/t.d/a-1");
  EXPECT_EQ(slotPath("/t/s{slot}.wav", 3, false), "/t/s3.wav");
}

}  // namespace
}  // namespace engine::vdev
