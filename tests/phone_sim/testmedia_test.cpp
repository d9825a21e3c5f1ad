// Round trips through real codecs and scalers: what the engine's receiving side will see.

#include <gtest/gtest.h>

#include <opus.h>

#include <cmath>
#include <vector>

#include "testmedia/opus_encoder_stream.h"
#include "testmedia/test_picture.h"
#include "testmedia/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace engine::testmedia {
namespace {

// Owns one libavcodec decoder with a packet and a frame that are reused for each access unit.
struct Decoder {
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();

  explicit Decoder(VideoCodec codec) {
    const AVCodec* c = avcodec_find_decoder(codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    context = avcodec_alloc_context3(c);
    // Frame threading would hold pictures back by some packets; with one thread decode() can
    // expect a picture for the packet it has just sent.
    context->thread_count = 1;
    EXPECT_EQ(avcodec_open2(context, c, nullptr), 0);
  }
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  // One access unit in, the picture out at once (no reordering in our streams).
  AVFrame* decode(std::span<const uint8_t> au) {
    // The packet only borrows the caller's bytes, and its data field is not const, hence the cast.
    // The bytes have to stay valid until avcodec_send_packet returns.
    packet->data = const_cast<uint8_t*>(au.data());
    packet->size = int(au.size());
    if (avcodec_send_packet(context, packet) < 0) return nullptr;
    // The returned frame belongs to this Decoder and is overwritten by the next decode(), so
    // callers read it before they decode again. Null means an error or that no picture is ready.
    return avcodec_receive_frame(context, frame) == 0 ? frame : nullptr;
  }
};

struct Target {
  const char* name;
  PixelLayout layout;
  AVPixelFormat format;
  int bytesPerPixel;
  bool bottomUp;
  int bufferWidth, bufferHeight;  // the view
  Rect placed;                    // where the scaled picture goes inside it
};

// The buffers and the picture's place in them. The last two centre a 160x90 picture: in 240x180
// the margins are (240 - 160) / 2 = 40 and (180 - 90) / 2 = 45, in 200x90 the side margin is 20.
const Target kTargets[] = {
    {"i420", PixelLayout::I420, AV_PIX_FMT_YUV420P, 1, false, 320, 180, {0, 0, 320, 180}},
    {"bgr24-bottom-up", PixelLayout::Bgr24, AV_PIX_FMT_BGR24, 3, true, 320, 180, {0, 0, 320, 180}},
    {"yuy2", PixelLayout::Yuy2, AV_PIX_FMT_YUYV422, 2, false, 320, 180, {0, 0, 320, 180}},
    {"bgra-letterboxed", PixelLayout::Bgra, AV_PIX_FMT_BGRA, 4, false, 240, 180, {40, 45, 160, 90}},
    {"argb-pillarboxed", PixelLayout::Argb, AV_PIX_FMT_ARGB, 4, true, 200, 90, {20, 0, 160, 90}},
};

// Scales the decoded picture into target.placed of a black buffer and reads the number back.
std::optional<uint32_t> readScaled(const AVFrame* f, const Target& t, std::vector<uint8_t>& buf) {
  int stride = t.bufferWidth * t.bytesPerPixel;
  // I420 needs one and a half times its luma size, so doubling leaves room for both chroma planes.
  // assign() also clears what an earlier target left in the shared buffer.
  buf.assign(size_t(stride) * t.bufferHeight * (t.layout == PixelLayout::I420 ? 2 : 1), 0);
  SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), t.placed.width,
                                   t.placed.height, t.format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  if (t.layout == PixelLayout::I420) {
    // Only the luma plane matters to the reader; chroma goes after it.
    dst[0] = buf.data();
    dstStride[0] = stride;
    dst[1] = buf.data() + size_t(stride) * t.bufferHeight;
    dst[2] = dst[1] + size_t(stride / 2) * (t.bufferHeight / 2);
    dstStride[1] = dstStride[2] = stride / 2;
  } else if (t.bottomUp) {
    // Bottom-up buffers keep the top row last in memory. Scaling therefore starts at the placed
    // picture's top row and walks backwards with a negative stride: for 90 rows and y = 0 it
    // starts at row 89.
    int lastRow = t.bufferHeight - 1 - t.placed.y;
    dst[0] = buf.data() + size_t(lastRow) * stride + size_t(t.placed.x) * t.bytesPerPixel;
    dstStride[0] = -stride;
  } else {
    dst[0] = buf.data() + size_t(t.placed.y) * stride + size_t(t.placed.x) * t.bytesPerPixel;
    dstStride[0] = stride;
  }
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
  sws_freeContext(sws);
  // The view describes the whole buffer, margins included; t.placed tells the reader where the
  // picture lies.
  PictureView view{buf.data(), buf.size(), stride, t.bufferWidth, t.bufferHeight, t.layout, t.bottomUp};
  return readFrameNumber(view, t.placed);
}

struct RoundTrip {
  VideoCodec codec;
  int width, height;
};

class CodecRoundTrip : public testing::TestWithParam<RoundTrip> {
 protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

// Encodes 25 numbered pictures and reads each number back, both straight from the decoder and
// after scaling to each target. A second decoder starts at picture 10, which is a keyframe because
// the group length is 10, and must manage without the earlier pictures.
TEST_P(CodecRoundTrip, NumbersSurviveCodingAndScaling) {
  const RoundTrip p = GetParam();
  constexpr int kGop = 10, kPictures = 25, kJoinAt = 10;
  VideoEncoder encoder({p.codec, p.width, p.height, 30.0, kGop, 0});
  Decoder fromStart(p.codec), lateJoiner(p.codec);
  std::vector<uint8_t> scaled;
  const uint32_t base = 0xABCDE0;  // exercises high bits and wraps past 2^24
  for (int i = 0; i < kPictures; ++i) {
    // Neighbouring pictures differ by 3, so a decoder that handed back the previous picture would
    // fail the comparison.
    uint32_t number = (base + i * 3) & kFrameNumberMask;
    EncodedPicture au = encoder.encode(number);
    ASSERT_FALSE(au.data.empty()) << i;
    EXPECT_EQ(au.keyframe, i % kGop == 0) << i;
    // Annex B start code and, on keyframes, parameter sets ahead of the slice.
    ASSERT_GE(au.data.size(), 5u);
    EXPECT_TRUE(au.data[0] == 0 && au.data[1] == 0 && (au.data[2] == 1 || (au.data[2] == 0 && au.data[3] == 1)));

    AVFrame* f = fromStart.decode(au.data);
    ASSERT_NE(f, nullptr) << "no picture for access unit " << i;
    // Rows are linesize apart, which can be more than the width, so the buffer size is counted
    // from linesize.
    PictureView direct{f->data[0], size_t(f->linesize[0]) * f->height, f->linesize[0], f->width, f->height,
                       PixelLayout::I420, false};
    EXPECT_EQ(readFrameNumber(direct), number) << i;
    for (const Target& t : kTargets) EXPECT_EQ(readScaled(f, t, scaled), number) << t.name << " picture " << i;

    if (i >= kJoinAt) {
      AVFrame* g = lateJoiner.decode(au.data);
      ASSERT_NE(g, nullptr) << "a decoder joining at a keyframe must decode " << i;
      PictureView v{g->data[0], size_t(g->linesize[0]) * g->height, g->linesize[0], g->width, g->height,
                    PixelLayout::I420, false};
      EXPECT_EQ(readFrameNumber(v), number) << i;
    }
  }
  // Picture index 25 would not be a keyframe by itself, as 25 is no multiple of 10, so a keyframe
  // here can only come from the request.
  encoder.requestKeyframe();
  EXPECT_TRUE(encoder.encode(1).keyframe);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip,
                         testing::Values(RoundTrip{VideoCodec::H264, 640, 360}, RoundTrip{VideoCodec::H264, 1920, 1080},
                                         RoundTrip{VideoCodec::Hevc, 640, 360},
                                         RoundTrip{VideoCodec::Hevc, 1920, 1080}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // giving for example h264_640x360.
                           return std::string(info.param.codec == VideoCodec::Hevc ? "hevc" : "h264") + "_" +
                                  std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(ReadFrameNumber, RejectsWhatIsNotACleanTestPicture) {
  TestPicture picture(320, 180);
  picture.draw(4242);
  const I420Planes& p = picture.planes();
  PictureView view{p.y, size_t(320) * 180, p.strideY, 320, 180, PixelLayout::I420, false};
  // The untouched view has to read correctly first; otherwise the refusals below would prove
  // nothing.
  ASSERT_EQ(readFrameNumber(view), 4242u);

  struct Case {
    const char* name;
    PictureView view;
    Rect placed;
  };
  // Each case spoils one thing: 179 rows of bytes for 180 rows, a stride of 300 for 320 pixels, a
  // rectangle ending at 10 + 320 = 330, a start one 20-pixel cell to the right, or the row order.
  const Case cases[] = {
      {"buffer shorter than the rows", {p.y, size_t(320) * 179, 320, 320, 180, PixelLayout::I420, false}, {0, 0, 320, 180}},
      {"stride below a row", {p.y, size_t(320) * 180, 300, 320, 180, PixelLayout::I420, false}, {0, 0, 320, 180}},
      {"rectangle outside the view", view, {10, 0, 320, 180}},
      {"rectangle shifted by a cell", view, {20, 0, 300, 180}},
      {"picture read upside down", {p.y, size_t(320) * 180, 320, 320, 180, PixelLayout::I420, true}, {0, 0, 320, 180}},
  };
  for (const Case& c : cases) EXPECT_EQ(readFrameNumber(c.view, c.placed), std::nullopt) << c.name;

  // A uniform grey picture, such as a decoder shows before its first keyframe.
  std::vector<uint8_t> grey(size_t(320) * 180, 128);
  EXPECT_EQ(readFrameNumber({grey.data(), grey.size(), 320, 320, 180, PixelLayout::I420, false}), std::nullopt);

  // One flipped data cell breaks the check bits rather than giving a wrong number.
  int cellW = 320 / 16, top = 180 * 78 / 100, rowH = (180 - top) / 2;
  // Here cellW is 20, top is 140 and rowH is 20, so the loops change rows 145 to 154 and columns
  // 180 to 199, the middle half of one cell's height. They write through p.y, which view also
  // points to, so view sees the change.
  for (int y = top + rowH / 4; y < top + rowH * 3 / 4; ++y)
    for (int x = 9 * cellW; x < 10 * cellW; ++x) p.y[y * p.strideY + x] = uint8_t(251 - p.y[y * p.strideY + x]);
  EXPECT_EQ(readFrameNumber(view), std::nullopt);
}

TEST(OpusEncoderStream, PacketsDecodeToTheTone) {
  OpusEncoderStream tone(1000.0);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  // There is room for six frames although one is expected, so a longer packet would show up in the
  // sample count below rather than as a buffer that is too small.
  std::vector<int16_t> pcm(OpusEncoderStream::kFrameSamples * 6);
  double energy = 0, crossings = 0;
  int counted = 0;
  for (int i = 0; i < 20; ++i) {
    std::span<const uint8_t> packet = tone.next();
    ASSERT_FALSE(packet.empty());
    int n = opus_decode(decoder, packet.data(), int(packet.size()), pcm.data(), int(pcm.size()), 0);
    ASSERT_EQ(n, OpusEncoderStream::kFrameSamples);
    // Skipped packets are still decoded, because the decoder carries state from one packet to the
    // next.
    if (i < 5) continue;  // encoder warm-up
    // Each sample is compared with the one before it in the same packet, so a crossing exactly
    // between two packets is not counted.
    for (int s = 1; s < n; ++s) {
      energy += double(pcm[s]) * pcm[s];
      crossings += (pcm[s - 1] < 0) != (pcm[s] < 0);
    }
    counted += n;
  }
  opus_decoder_destroy(decoder);
  double rms = std::sqrt(energy / counted);
  // A sine's RMS is its peak divided by the square root of two. Half of full scale is 16383.5,
  // which gives about 11585.
  EXPECT_NEAR(rms, 0.5 * 32767 / std::sqrt(2.0), 2500);
  // 1000 Hz has 2000 zero crossings per second.
  EXPECT_NEAR(crossings / (double(counted) / 48000), 2000, 60);
}

}  // namespace
}  // namespace engine::testmedia
