// The device daemon's own logic: the microphone's jitter buffer, picture copies into a
// consumer's buffer, the v4l2loopback writer against a fake device, the command line.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <spa/param/video/format-utils.h>

#include "daemon_options.h"
#include "jitter_buffer.h"
#include "picture_copy.h"
#include "pipewire_params.h"
#include "v4l2_output.h"

namespace engine::devices {
namespace {

// Consecutive values make a lost, repeated or swapped sample show up as a wrong number. Long ramps
// run past 32767 and go on from -32768.
std::vector<int16_t> ramp(size_t n, int16_t from) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Each case runs its steps on a fresh buffer and then compares the totals. Only the count of real
// samples and the silence after them are checked here; the order of the samples is left to the
// next test.
TEST(JitterBuffer, PlaysAfterTheTargetGivesSilenceOnUnderrunAndTrimsABacklog) {
  // Steps: positive = write that many samples, negative = read that many.
  const struct {
    const char* name;
    std::vector<int> steps;
    // Stays 0 in the cases that never read, because `given` starts at 0 and only a read changes
    // it.
    size_t lastGiven;  // real samples in the last read
    // Left in the buffer after the last step. With 60000 written, 1920 are kept, and the read of
    // 100 leaves 1820.
    size_t queued;
    // Running dry counts once: the read of 2000 from 1920 is one underrun, and the silent read
    // that follows while the buffer refills adds none. For trimming, 9000 + 960 = 9960 queued is
    // cut to 1920, so 8040 samples count as trimmed, while 9120 queued is still left alone.
    uint64_t underruns, trimmed;
  } cases[] = {
      {"below the target: silence, nothing taken", {960, -480}, 0, 960, 0, 0},
      {"at the target: plays", {960, 960, -480}, 480, 1440, 0, 0},
      {"runs dry: the rest is silence", {1920, -2000}, 1920, 0, 1, 0},
      {"after running dry it waits for the target again", {1920, -2000, 960, -480}, 0, 960, 1, 0},
      {"a backlog within the bound is kept", {7200, 960, 960}, 0, 9120, 0, 0},
      {"backlog beyond the bound is cut to the target", {9000, 960}, 0, 1920, 0, 9960 - 1920},
      {"a write bigger than the ring keeps its newest part", {60000, -100}, 100, 1820, 0, 60000 - 1920},
  };
  for (const auto& c : cases) {
    JitterBuffer jb;
    size_t given = 0;
    int16_t next = 1;
    for (int step : c.steps) {
      if (step > 0) {
        auto samples = ramp(size_t(step), next);
        next = int16_t(next + step);
        jb.write(samples.data(), samples.size());
      } else {
        // The buffer is filled with a value that is not silence, so the zeros checked below must
        // have been written by read() itself. A read that merely returned a short count would
        // leave 0x7777 behind and fail.
        std::vector<int16_t> out(size_t(-step), int16_t(0x7777));
        given = jb.read(out.data(), out.size());
        for (size_t i = given; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << c.name << " sample " << i;
      }
    }
    EXPECT_EQ(given, c.lastGiven) << c.name;
    EXPECT_EQ(jb.queued(), c.queued) << c.name;
    EXPECT_EQ(jb.counts().underruns, c.underruns) << c.name;
    EXPECT_EQ(jb.counts().trimmedSamples, c.trimmed) << c.name;
  }
}

// Each round writes 960 samples and asks for up to 1400, so the readers outpace the writer and no
// backlog builds up. That is why the trimmed count must be 0 at the end: one dropped sample would
// break the sequence being compared.
TEST(JitterBuffer, SoundComesOutInOrderAcrossTheRingsEnd) {
  JitterBuffer jb;
  int16_t written = 0, expected = 0;
  std::vector<int16_t> out(700);
  // Writes and reads of different sizes walk the ring past its end several times.
  for (int round = 0; round < 400; ++round) {
    auto block = ramp(960, written);
    // 400 rounds write 384000 samples, far more than 16 bits can count. The cast here and the
    // increment of `expected` wrap in the same way, so the two stay comparable.
    written = int16_t(written + 960);
    jb.write(block.data(), block.size());
    for (int r = 0; r < 2; ++r) {
      size_t given = jb.read(out.data(), out.size());
      // `expected` moves on only for real samples. Silence handed out while the buffer refills is
      // not part of the sequence and is skipped.
      for (size_t i = 0; i < given; ++i) ASSERT_EQ(out[i], expected++) << "round " << round;
    }
  }
  EXPECT_EQ(jb.counts().trimmedSamples, 0u);
}

// A picture in the engine's layout whose every byte tells its plane, row and column.
std::vector<uint8_t> markedPicture(const PictureFormat& f) {
  const PlaneLayout l = engineLayout(f);
  std::vector<uint8_t> v(l.bytes);
  // The loops cover the full stride, so padding bytes are marked too. Plane 1, row 2, column 3
  // gets 97 + 62 + 21 = 180. Since 31 and 7 are odd, a copy that slips by one row or one column
  // gives different bytes.
  for (int p = 0; p < l.planes; ++p)
    for (size_t y = 0; y < l.rows[p]; ++y)
      for (size_t x = 0; x < l.stride[p]; ++x) v[l.offset[p] + y * l.stride[p] + x] = uint8_t(p * 97 + y * 31 + x * 7);
  return v;
}

TEST(PictureCopy, EveryLayoutLandsAtTheStridesAReaderExpects) {
  const struct {
    int32_t width, height, layout;
    // Bytes from one row to the next, padding included. 641 BGR pixels need 1923 bytes and go up
    // to 1924; the YUY2 row of the same width is first widened to 642 pixels, which gives 1284.
    size_t strides[3];
    // Where each plane starts. For 641x361 I420 the Y plane takes 644 bytes by 362 rows, since 361
    // is rounded up to even, and each chroma plane takes 324 bytes by 181 rows.
    size_t offsets[3];
  } cases[] = {
      // GStreamer's video-info for these formats: rows on 4 bytes, I420's Y plane of even rows.
      {640, 360, 1, {1280}, {0}},
      {641, 361, 0, {1924}, {0}},
      {641, 361, 1, {1284}, {0}},  // whole pixel pairs, as the engine writes them
      {641, 361, 2, {644, 324, 324}, {0, 644 * 362, 644 * 362 + 324 * 181}},
      {641, 361, 3, {2564}, {0}},
      {854, 480, 0, {2564}, {0}},
      {854, 480, 2, {856, 428, 428}, {0, 856 * 480, 856 * 480 + 428 * 240}},
      {640, 360, 2, {640, 320, 320}, {0, 640 * 360, 640 * 360 + 320 * 180}},
      {3, -2, 0, {12}, {0}},  // bottom-up rows come out top-down
  };
  for (const auto& c : cases) {
    const PictureFormat f = pictureFormatFor(c.width, c.height, c.layout);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " layout " + std::to_string(c.layout));
    const PlaneLayout from = engineLayout(f);
    const PlaneLayout to = consumerLayout(f);
    ASSERT_EQ(to.planes, c.layout == 2 ? 3 : 1);
    for (int p = 0; p < to.planes; ++p) {
      EXPECT_EQ(to.stride[p], c.strides[p]) << "plane " << p;
      EXPECT_EQ(to.offset[p], c.offsets[p]) << "plane " << p;
    }
    const std::vector<uint8_t> src = markedPicture(f);
    // Sixteen marker bytes follow the picture. The copy is told it may use them, so the checks
    // below show that it reports and writes just the size of the picture and not the whole
    // capacity.
    std::vector<uint8_t> dst(to.bytes + 16, 0xEE);
    ASSERT_EQ(copyPicture(src.data(), src.size(), f, dst.data(), to, dst.size()), to.bytes);
    for (int p = 0; p < to.planes; ++p)
      for (size_t y = 0; y < to.rows[p]; ++y) {
        // For a bottom-up picture the first row in memory is the lowest one. With two rows, output
        // row 0 must come from source row 1 and output row 1 from source row 0.
        const size_t line = f.bottomUp ? to.rows[p] - 1 - y : y;
        const uint8_t* want = src.data() + from.offset[p] + line * from.stride[p];
        const uint8_t* got = dst.data() + to.offset[p] + y * to.stride[p];
        // Only the bytes that hold pixels are compared. The two layouts may pad their rows
        // differently, so comparing whole strides would test padding or run into the next row.
        ASSERT_EQ(std::memcmp(want, got, from.rowBytes[p]), 0) << "plane " << p << " row " << y;
      }
    EXPECT_EQ(dst[to.bytes], 0xEE) << "written past the picture";
    // Never claims more than it may write: one byte short, or a short source, is refused.
    EXPECT_EQ(copyPicture(src.data(), src.size(), f, dst.data(), to, to.bytes - 1), 0u);
    EXPECT_EQ(copyPicture(src.data(), src.size() - 1, f, dst.data(), to, dst.size()), 0u);
  }
  // A layout of rows that do not hold the picture is refused, whatever capacity is given.
  const PictureFormat f = pictureFormatFor(4, 2, 0);
  PlaneLayout narrow = consumerLayout(f);
  // Four BGR pixels need 12 bytes a row, so rows 8 bytes apart would overlap. The source is
  // complete at 24 bytes and the target has 64, which leaves the stride as the only reason to
  // refuse.
  narrow.stride[0] = 8;
  std::vector<uint8_t> src(24), dst(64);
  EXPECT_EQ(copyPicture(src.data(), src.size(), f, dst.data(), narrow, dst.size()), 0u);
}

// The size choice of an EnumFormat param: fixed, or the default and bounds of a range.
struct OfferedSize {
  bool fixed = false;
  spa_rectangle value{}, min{}, max{};
};
OfferedSize offeredSize(const spa_pod* param) {
  OfferedSize o;
  const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_size);
  // A param without a size comes back as not fixed and all zero, so a caller that expects a fixed
  // size fails its check instead of following a null pointer.
  if (prop == nullptr) return o;
  uint32_t count = 0, choice = 0;
  // For a plain value this yields that value with a count of 1 and no choice; for a choice it
  // yields the values inside it. In a range they come in the order default, minimum, maximum, so
  // r[0] is the preferred size in both cases.
  const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
  const auto* r = static_cast<const spa_rectangle*>(SPA_POD_BODY_CONST(values));
  o.fixed = choice == SPA_CHOICE_None;
  o.value = r[0];
  if (choice == SPA_CHOICE_Range && count >= 3) {
    o.min = r[1];
    o.max = r[2];
  }
  return o;
}

TEST(CameraOffer, FixedSizesComeBeforeTheRangeAndAllCanBeDelivered) {
  for (int32_t layout = 0; layout < 4; ++layout) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    CameraOffer offer;
    offer.layout = layout;
    // The first argument is the configured size and must lead the list. 640x360 is also among the
    // extra sizes given here, yet it must be offered only once, as the expected list below shows.
    offer.sizes = fixedSizes({1280, 720}, {{1080, 1920}, {640, 360}, {3840, 2160}}, layout);
    // The params returned by the offer point into this memory, so it has to live as long as they
    // are read.
    uint8_t buffer[8192];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const std::vector<const spa_pod*> params = buildCameraOffer(b, offer);
    ASSERT_EQ(params.size(), offer.sizes.size() + 1);
    std::vector<std::pair<uint32_t, uint32_t>> fixed;
    // The last param is the range, so the loop stops one short of it. Writing the bound as i + 1
    // also avoids going below zero with an unsigned size.
    for (size_t i = 0; i + 1 < params.size(); ++i) {
      OfferedSize s = offeredSize(params[i]);
      ASSERT_TRUE(s.fixed) << "param " << i;
      fixed.emplace_back(s.value.width, s.value.height);
      // What a reader picks from it is read back as the same format.
      spa_video_info_raw info{};
      ASSERT_GE(spa_format_video_raw_parse(params[i], &info), 0);
      EXPECT_EQ(info.format, spaVideoFormat(layout));
      // V4L2 wrappers report the rate of a fixed size only when it is fixed too.
      EXPECT_EQ(info.framerate.num, 30u);
      EXPECT_EQ(info.framerate.denom, 1u);
    }
    // The order matters, since it is the order of preference a reader sees: the configured size
    // first, then the common ones, then the extra sizes that are not listed yet.
    std::vector<std::pair<uint32_t, uint32_t>> want = {{1280, 720}, {640, 360}, {640, 480}, {1920, 1080}, {1080, 1920}};
    // 3840 x 2160 at 4 bytes a pixel is beyond the engine's buffers.
    if (layout != 3) want.emplace_back(3840, 2160);
    EXPECT_EQ(fixed, want);
    OfferedSize range = offeredSize(params.back());
    EXPECT_FALSE(range.fixed);
    EXPECT_EQ(range.value.width, 1280u);
    // A reader may choose the largest size of the range, so that corner has to fit the engine's
    // buffers for this layout as well.
    EXPECT_TRUE(deliverable(int32_t(range.max.width), int32_t(range.max.height), layout))
        << range.max.width << "x" << range.max.height;
  }
  // While a reader streams only the format in use is offered: one fixed size, no range.
  {
    CameraOffer inUse;
    inUse.sizes = {{854, 480}};
    inUse.range = false;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const std::vector<const spa_pod*> params = buildCameraOffer(b, inUse);
    ASSERT_EQ(params.size(), 1u);
    OfferedSize s = offeredSize(params[0]);
    EXPECT_TRUE(s.fixed);
    EXPECT_EQ(s.value.width, 854u);
  }
  // Too small a builder yields only whole params.
  uint8_t small[300];
  // 300 bytes cannot hold the whole offer, so the builder runs out of room partway. A param cut
  // off there must be left out, because its header would claim bytes beyond the buffer.
  spa_pod_builder b = SPA_POD_BUILDER_INIT(small, sizeof small);
  CameraOffer offer;
  offer.sizes = fixedSizes({1280, 720}, {}, 1);
  const std::vector<const spa_pod*> params = buildCameraOffer(b, offer);
  EXPECT_LT(params.size(), offer.sizes.size() + 1);
  // The start of the param within the buffer plus its full size, header included, must stay within
  // the 300 bytes.
  for (const spa_pod* p : params) EXPECT_LE(size_t(reinterpret_cast<const uint8_t*>(p) - small) + SPA_POD_SIZE(p), sizeof small);
}

// A format as a reader sets it, with the fields given (0 leaves one out).
const spa_pod* consumerFormat(spa_pod_builder& b, uint32_t mediaType, uint32_t format, spa_rectangle* size,
                              spa_fraction* rate) {
  spa_pod_frame f;
  // The object stays open until the pop, which completes its size, so the properties have to be
  // added in between. The result points into the caller's buffer and is valid only as long as that
  // buffer.
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(mediaType), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  if (format != 0) spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), 0);
  if (size != nullptr) spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(size), 0);
  if (rate != nullptr) spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(rate), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
}

TEST(ConsumerFormat, OnlyWhatCanBeDeliveredIsAccepted) {
  const struct {
    const char* name;
    uint32_t mediaType, format, width, height, num, denom;
    // These tell a property that is absent from one that is present but zero. The two rows that
    // expect the offer's rate differ only in this: one leaves the rate out, the other sends 0/0.
    bool withSize, withRate;
    FormatVerdict verdict;
    // Checked only for accepted formats, so the refused rows just carry 0.
    float fps;
  } cases[] = {
      {"usual", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_YUY2, 640, 360, 30, 1, true, true, FormatVerdict::Accepted, 30},
      {"odd size", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_I420, 641, 361, 25, 1, true, true, FormatVerdict::Accepted, 25},
      {"no rate: the offer's", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGR, 640, 480, 0, 0, true, false,
       FormatVerdict::Accepted, 15},
      {"rate 0/0: the offer's", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGR, 640, 480, 0, 0, true, true,
       FormatVerdict::Accepted, 15},
      {"size 0", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_YUY2, 0, 0, 30, 1, true, true, FormatVerdict::Refused, 0},
      {"huge", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_YUY2, 0xFFFFFFFF, 0xFFFFFFFF, 30, 1, true, true,
       FormatVerdict::Refused, 0},
      {"ARGB too big for the engine", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_ARGB, 3840, 2160, 30, 1, true, true,
       FormatVerdict::Refused, 0},
      {"unknown video format", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_NV12, 640, 360, 30, 1, true, true,
       FormatVerdict::Refused, 0},
      {"absurd rate", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_YUY2, 640, 360, 100000, 1, true, true,
       FormatVerdict::Refused, 0},
      {"no size", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_YUY2, 0, 0, 30, 1, false, true, FormatVerdict::Refused, 0},
      {"no format", SPA_MEDIA_TYPE_video, 0, 640, 360, 30, 1, true, true, FormatVerdict::Refused, 0},
      {"audio", SPA_MEDIA_TYPE_audio, SPA_VIDEO_FORMAT_YUY2, 640, 360, 30, 1, true, true, FormatVerdict::NotRawVideo,
       0},
  };
  for (const auto& c : cases) {
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size = SPA_RECTANGLE(c.width, c.height);
    spa_fraction rate = SPA_FRACTION(c.num, c.denom);
    const spa_pod* pod = consumerFormat(b, c.mediaType, c.format, c.withSize ? &size : nullptr,
                                        c.withRate ? &rate : nullptr);
    ConsumerFormat got;
    // The fallback of 15 is a rate that no row sends itself, so getting 15 back proves that it
    // came from the offer.
    EXPECT_EQ(readConsumerFormat(pod, 15.0f, got), c.verdict) << c.name;
    if (c.verdict == FormatVerdict::Accepted) {
      EXPECT_EQ(got.picture, pictureFormatFor(int32_t(c.width), int32_t(c.height), layoutForSpa(c.format))) << c.name;
      EXPECT_FLOAT_EQ(got.fps, c.fps) << c.name;
    }
  }
  ConsumerFormat got;
  // No format at all gets the same verdict as an audio format, and not Refused, which is kept for
  // raw video that cannot be delivered.
  EXPECT_EQ(readConsumerFormat(nullptr, 30.0f, got), FormatVerdict::NotRawVideo);
}

TEST(VideoBufferFill, TheChunkNeverClaimsMoreThanTheBufferHolds) {
  const PictureFormat f = pictureFormatFor(641, 361, 0);
  const PlaneLayout to = consumerLayout(f);
  const std::vector<uint8_t> picture = markedPicture(f);
  // Exactly enough room, one byte too few, and none. The picture takes 1924 x 361 = 694564 bytes.
  for (size_t maxsize : {to.bytes, to.bytes - 1, size_t(0)}) {
    // The memory keeps its full size in all three rounds; only the stated maxsize shrinks. The
    // fill has to go by maxsize, as a real buffer may end there.
    std::vector<uint8_t> memory(to.bytes, 0);
    spa_chunk chunk{};
    spa_data data{};
    data.data = memory.data();
    data.maxsize = uint32_t(maxsize);
    data.chunk = &chunk;
    spa_meta_header header{};
    spa_meta meta{SPA_META_Header, sizeof header, &header};
    spa_buffer buffer{1, 1, &meta, &data};
    const size_t claimed = fillVideoBuffer(&buffer, picture.data(), picture.size(), f, to, 7);
    EXPECT_LE(chunk.size, maxsize);
    EXPECT_EQ(claimed, chunk.size);
    // The sequence number is written even when the picture does not fit, so the header is valid in
    // all three rounds.
    EXPECT_EQ(header.seq, 7u);
    if (maxsize == to.bytes) {
      EXPECT_EQ(chunk.size, to.bytes);
      EXPECT_EQ(chunk.stride, 1924);
      EXPECT_EQ(chunk.flags, SPA_CHUNK_FLAG_NONE);
    } else {
      // A buffer that is too small is not filled in part: its chunk is empty and marked corrupted,
      // so a reader can tell it from a picture.
      EXPECT_EQ(chunk.size, 0u);
      EXPECT_EQ(chunk.flags, SPA_CHUNK_FLAG_CORRUPTED);
    }
  }
}

// A V4L2 device as the writer sees it: answers QUERYCAP and S_FMT and records writes.
class FakeVideoDevice : public VideoDeviceCalls {
 public:
  struct Node {
    std::string card;
    uint32_t caps = V4L2_CAP_VIDEO_OUTPUT;
    bool keepsFormat = false;  // S_FMT answers with another size
  };
  // Keyed by path and therefore sorted, which fixes the order in which videoNodes() lists them:
  // /dev/video0 comes before /dev/video10.
  std::map<std::string, Node> nodes;
  std::vector<std::string> log;
  // Formats as the writer asked for them, stored before the device changes anything in its answer.
  std::vector<v4l2_format> formats;
  std::vector<std::vector<uint8_t>> writes;
  // When not 0, each write fails with this errno and is neither stored nor logged.
  int writeErrno = 0;

  int open(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) {
      errno = ENOENT;
      return -1;
    }
    open_[next_] = path;
    log.push_back("open " + path);
    return next_++;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    // at() throws for a descriptor that was not opened or is already closed, so a writer that uses
    // one fails the test.
    const Node& n = nodes.at(open_.at(fd));
    if (request == VIDIOC_QUERYCAP) {
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memset(cap, 0, sizeof *cap);
      std::strncpy(reinterpret_cast<char*>(cap->card), n.card.c_str(), sizeof cap->card - 1);
      // In V4L2 `capabilities` describes the whole device and `device_caps` the opened node. The
      // flag says that the second field is filled in.
      cap->capabilities = n.caps | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = n.caps;
      log.push_back("querycap");
      return 0;
    }
    if (request == VIDIOC_S_FMT) {
      auto* f = static_cast<v4l2_format*>(arg);
      formats.push_back(*f);
      // The call still succeeds, as V4L2 lets a driver adjust the format and return what it chose.
      // The writer can notice this only by comparing the answer with its request.
      if (n.keepsFormat) f->fmt.pix.width = 320;
      log.push_back("s_fmt");
      return 0;
    }
    errno = ENOTTY;
    return -1;
  }
  ssize_t write(int, const void* data, size_t length) override {
    if (writeErrno != 0) {
      errno = writeErrno;
      return -1;
    }
    auto* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + length);
    log.push_back("write " + std::to_string(length));
    return ssize_t(length);
  }
  void close(int fd) override {
    open_.erase(fd);
    log.push_back("close");
  }
  std::vector<std::string> videoNodes() override {
    std::vector<std::string> out;
    for (auto& [path, node] : nodes) out.push_back(path);
    return out;
  }
  size_t openCount() const { return open_.size(); }

 private:
  std::map<int, std::string> open_;
  int next_ = 3;
};

TEST(V4l2Output, FollowsTheOutputSequenceAndSetsTheFormatOnChange) {
  FakeVideoDevice dev;
  dev.nodes["/dev/video10"] = {"Tovek loopback", V4L2_CAP_VIDEO_OUTPUT};
  V4l2Output out(dev);
  std::string reason;
  ASSERT_TRUE(out.open("/dev/video10", reason)) << reason;
  std::vector<uint8_t> yuy2(8 * 2 * 2, 0x80);
  PictureFormat f = pictureFormatFor(8, 2, 1);
  ASSERT_TRUE(out.write(yuy2.data(), yuy2.size(), f, reason)) << reason;
  ASSERT_TRUE(out.write(yuy2.data(), yuy2.size(), f, reason)) << reason;
  // The second picture has the same format, so it is written with no new s_fmt. Each write is 8 x
  // 2 pixels at 2 bytes, which makes 32 bytes.
  EXPECT_EQ(dev.log, (std::vector<std::string>{"open /dev/video10", "querycap", "s_fmt", "write 32", "write 32"}));
  ASSERT_EQ(dev.formats.size(), 1u);
  const v4l2_pix_format& pix = dev.formats[0].fmt.pix;
  EXPECT_EQ(dev.formats[0].type, uint32_t(V4L2_BUF_TYPE_VIDEO_OUTPUT));
  EXPECT_EQ(pix.width, 8u);
  EXPECT_EQ(pix.height, 2u);
  EXPECT_EQ(pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
  EXPECT_EQ(pix.bytesperline, 16u);
  EXPECT_EQ(pix.sizeimage, 32u);

  // Another layout: a new format first, and a bottom-up picture is written top-down.
  const uint8_t bgr[2 * 1 * 3 * 2] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PictureFormat up = pictureFormatFor(2, -2, 0);
  ASSERT_TRUE(out.write(bgr, sizeof bgr, up, reason)) << reason;
  ASSERT_EQ(dev.formats.size(), 2u);
  EXPECT_EQ(dev.formats[1].fmt.pix.pixelformat, uint32_t(V4L2_PIX_FMT_BGR24));
  // The two rows of 6 bytes have changed places and follow each other without padding. This
  // differs from the PipeWire layout above, where rows are padded to 4 bytes.
  EXPECT_EQ(dev.writes.back(), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));

  // A short picture is refused before it reaches the device.
  EXPECT_FALSE(out.write(bgr, 5, up, reason));
  // Two YUY2 pictures and one BGR picture. The refused one has added nothing.
  EXPECT_EQ(dev.writes.size(), 3u);
  out.close();
  EXPECT_EQ(dev.openCount(), 0u);
}

TEST(V4l2Output, RefusesWhatIsNoLoopbackOutput) {
  const struct {
    const char* name;
    std::string target;
    bool opens;
    // Part of the message expected on failure. The empty text of the successful case is found in
    // whatever string there is, so that row puts no demand on the reason.
    const char* reasonHas;
  } cases[] = {
      {"missing node", "/dev/video9", false, "cannot open"},
      {"a capture camera", "/dev/video0", false, "no video output"},
      {"found by its card label", "Tovek loopback", true, ""},
      {"unknown label", "Other card", false, "card label"},
  };
  for (const auto& c : cases) {
    FakeVideoDevice dev;
    dev.nodes["/dev/video0"] = {"Real camera", V4L2_CAP_VIDEO_CAPTURE};
    dev.nodes["/dev/video10"] = {"Tovek loopback", V4L2_CAP_VIDEO_OUTPUT};
    V4l2Output out(dev);
    std::string reason;
    EXPECT_EQ(out.open(c.target, reason), c.opens) << c.name;
    EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << c.name << ": " << reason;
    if (c.opens) {
      // The path is that of the node found, even though the target was given as a card label.
      EXPECT_EQ(out.path(), "/dev/video10") << c.name;
    }
    // Every node looked at is closed again, except the one in use.
    EXPECT_EQ(dev.openCount(), c.opens ? 1u : 0u) << c.name;
  }
}

TEST(V4l2Output, AFormatTheDeviceWillNotTakeIsReported) {
  FakeVideoDevice dev;
  dev.nodes["/dev/video10"] = {"loop", V4L2_CAP_VIDEO_OUTPUT, true};
  V4l2Output out(dev);
  std::string reason;
  ASSERT_TRUE(out.open("/dev/video10", reason));
  std::vector<uint8_t> yuy2(640 * 360 * 2);
  // The device answers with a width of 320 where 640 was asked for. Writing anyway would send rows
  // that the device splits at the wrong place, so the writer must fail before any bytes go out.
  EXPECT_FALSE(out.write(yuy2.data(), yuy2.size(), pictureFormatFor(640, 360, 1), reason));
  EXPECT_NE(reason.find("another format"), std::string::npos) << reason;
  EXPECT_TRUE(dev.writes.empty());
  // No reader keeping up (a full non-blocking device) skips the picture quietly.
  dev.nodes["/dev/video10"].keepsFormat = false;
  // The same writer is used again, so this also shows that the earlier refusal does not stick once
  // the device accepts the format.
  dev.writeErrno = EAGAIN;
  EXPECT_TRUE(out.write(yuy2.data(), yuy2.size(), pictureFormatFor(640, 360, 1), reason)) << reason;
}

TEST(DaemonOptions, ParsesAndRefuses) {
  const struct {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{}, true},
      {{"--slots", "1,0", "--size", "640x480", "--fps", "25", "--layout", "3", "--no-pipewire"}, true},
      {{"--v4l2", "/dev/video10", "--v4l2", "1:Tovek cam"}, true},
      {{"--slots", "0", "--v4l2", "2:/dev/video3"}, false},  // slot not served
      {{"--layout", "4"}, false},
      {{"--layout", "-1"}, false},
      {{"--size", "641x480"}, false},
      {{"--size", "0x0"}, false},
      {{"--slots", "5"}, false},
      {{"--fps", "0"}, false},
      {{"--size"}, false},
      {{"--bogus"}, false},
      {{"stray"}, false},
  };
  for (const auto& c : cases) {
    // The parser gets a full argument list, with the program name in front as main() receives it.
    // The empty case therefore still has one entry.
    std::vector<const char*> argv = {"tovek-devices"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DaemonOptions o;
    std::string error;
    bool help = false;
    EXPECT_EQ(parseDaemonOptions(int(argv.size()), argv.data(), o, error, help), c.ok)
        << (c.args.empty() ? "" : c.args[0]) << " " << error;
    if (!c.ok) {
      // A refusal has to explain itself, and in a single line.
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
  DaemonOptions o;
  std::string error;
  bool help = false;
  const char* argv[] = {"tovek-devices", "--slots", "1,0", "--v4l2", "1:Tovek cam", "--v4l2", "/dev/video10"};
  ASSERT_TRUE(parseDaemonOptions(7, argv, o, error, help)) << error;
  // Given as 1,0 but stored in ascending order.
  EXPECT_EQ(o.slots, (std::vector<int>{0, 1}));
  ASSERT_EQ(o.v4l2.size(), 2u);
  // The number before the colon picks the slot and the rest is the target, spaces included. The
  // second output has no such prefix and goes to slot 0. The outputs keep the order of the command
  // line.
  EXPECT_EQ(o.v4l2[0].slot, 1);
  EXPECT_EQ(o.v4l2[0].target, "Tovek cam");
  EXPECT_EQ(o.v4l2[1].slot, 0);
  EXPECT_EQ(o.v4l2[1].target, "/dev/video10");
  // The defaults a user's unit runs with.
  DaemonOptions d;
  EXPECT_EQ(d.slots, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(d.pipewire);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
}

}  // namespace
}  // namespace engine::devices
