#include "media/video_decoder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "error_record_probe.h"
#include "testmedia/test_picture.h"
#include "testmedia/video_encoder.h"

namespace engine {
namespace {

namespace tm = engine::testmedia;

// Reads the frame number of every picture the decoder leaves, as the frame sink would take it.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(FrameExchange& exchange) : exchange_(exchange) {}

  void onPacket(float timestamp) override {
    std::unique_lock<std::mutex> guard(mutex_);
    packets.push_back(timestamp);
    gateChanged_.wait(guard, [this] { return !gateClosed_; });
  }

  void onFrame(bool noFrame, float timestamp) override {
    if (noFrame) {
      std::lock_guard<std::mutex> slots(exchange_.sinkLock);
      for (const DecodedFrameSlot& slot : exchange_.frameSlots) {
        if (slot.state != 0) ++busyAfterFailure;
      }
      std::lock_guard<std::mutex> guard(mutex_);
      ++failures;
      return;
    }
    const int slot = exchange_.takeReady();
    ASSERT_GE(slot, 0);
    const AVFrame* frame = exchange_.frameSlots[slot].frame;
    tm::PictureView view{frame->data[0], size_t(frame->linesize[0]) * frame->height,
                         frame->linesize[0], frame->width, frame->height, tm::PixelLayout::I420,
                         false};
    const auto number = tm::readFrameNumber(view);
    exchange_.markFree(exchange_.frameSlots[slot].frame);
    std::lock_guard<std::mutex> guard(mutex_);
    if (number) frames.push_back({*number, timestamp});
    else ++unreadable;
  }

  // While closed, the worker stops inside onPacket of the packet it has just taken.
  void closeGate() {
    std::lock_guard<std::mutex> guard(mutex_);
    gateClosed_ = true;
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      gateClosed_ = false;
    }
    gateChanged_.notify_all();
  }
  void waitForPackets(size_t count) {
    for (int i = 0; i < 30000; ++i) {  // a generous bound: 30 s
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (packets.size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  struct Frame {
    uint32_t number;
    float timestamp;
  };
  // Read only after the decoder is gone (its worker joined).
  std::vector<float> packets;
  std::vector<Frame> frames;
  int failures = 0;
  int unreadable = 0;
  int busyAfterFailure = 0;

 private:
  FrameExchange& exchange_;
  std::mutex mutex_;
  std::condition_variable gateChanged_;
  bool gateClosed_ = false;
};

std::vector<std::vector<uint8_t>> encodeStream(int width, int height, int count, int gop) {
  tm::VideoEncoderConfig config;
  config.width = width;
  config.height = height;
  config.gop = gop;
  tm::VideoEncoder encoder(config);
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < count; ++i) {
    const auto picture = encoder.encode(uint32_t(i));
    packets.emplace_back(picture.data.begin(), picture.data.end());
  }
  return packets;
}

class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::useTemporarySettings();
    testing::takeErrorRecord();
    ASSERT_TRUE(exchange.valid());
  }
  FrameExchange exchange;
  RecordingSink sink{exchange};
};

TEST_F(VideoDecoderTest, DeliversEveryPictureInOrder) {
  struct Case {
    int width, height, count, gop;
  };
  const Case cases[] = {{640, 360, 90, 30}, {1280, 720, 12, 4}, {1920, 1080, 5, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const auto stream = encodeStream(c.width, c.height, c.count, c.gop);
    RecordingSink recorder(exchange);
    {
      auto decoder = VideoDecoder::create(exchange, recorder, false);
      ASSERT_NE(decoder, nullptr);
      EXPECT_EQ(decoder->codecId(), AV_CODEC_ID_H264);
      EXPECT_EQ(decoder->wireCodec(), 1u);
      EXPECT_FALSE(decoder->hardware());
      for (int i = 0; i < c.count; ++i) {
        decoder->push(float(i) * 0.5f, stream[i].data(), stream[i].size());
        decoder->push(99.0f, stream[i].data(), 0);  // empty: never reaches the decoder
      }
    }  // destruction drains the queue
    ASSERT_EQ(recorder.packets.size(), size_t(c.count));
    ASSERT_EQ(recorder.frames.size(), size_t(c.count));
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(recorder.frames[i].number, uint32_t(i));
      EXPECT_EQ(recorder.frames[i].timestamp, float(i) * 0.5f);
    }
    EXPECT_EQ(recorder.unreadable, 0);
    EXPECT_EQ(recorder.failures, 0);
    EXPECT_EQ(testing::takeErrorRecord(), std::nullopt);
  }
}

TEST_F(VideoDecoderTest, RingHoldsExactlyItsCapacityAndKeepsWrappedPacketsIntact) {
  const auto stream = encodeStream(640, 360, 20, 10);
  auto decoder = VideoDecoder::create(exchange, sink, false);
  ASSERT_NE(decoder, nullptr);

  // The first packet moves the ring's positions near its end, then holds the worker, so the
  // stream that follows wraps around.
  sink.closeGate();
  const std::vector<uint8_t> filler(VideoDecoder::kRingCapacity, 0);
  const size_t lead = VideoDecoder::kRingCapacity - 5000;
  decoder->push(-1, filler.data(), lead);
  sink.waitForPackets(1);

  size_t queued = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    decoder->push(float(i), stream[i].data(), stream[i].size());
    queued += stream[i].size();
  }
  ASSERT_LT(queued, VideoDecoder::kRingCapacity);
  decoder->push(-2, filler.data(), VideoDecoder::kRingCapacity - queued);
  EXPECT_EQ(testing::takeErrorRecord(), std::nullopt) << "a full ring is still accepted";

  decoder->push(-3, filler.data(), 1);
  EXPECT_EQ(testing::takeErrorRecord(), std::optional<std::string>("we:sd.L1.F0:153"));

  sink.openGate();
  decoder.reset();
  ASSERT_EQ(sink.packets.size(), 2 + stream.size());
  ASSERT_EQ(sink.frames.size(), stream.size());
  for (size_t i = 0; i < stream.size(); ++i) EXPECT_EQ(sink.frames[i].number, i);

  // A packet larger than the whole ring is dropped on an empty ring as well.
  testing::takeErrorRecord();
  auto fresh = VideoDecoder::create(exchange, sink, false);
  ASSERT_NE(fresh, nullptr);
  std::vector<uint8_t> big(VideoDecoder::kRingCapacity + 1, 0);
  fresh->push(0, big.data(), big.size());
  EXPECT_EQ(testing::takeErrorRecord(), std::optional<std::string>("we:sd.L7000001.F7000000:153"));
}

TEST_F(VideoDecoderTest, DamagedPacketsAreSurvivedAndTheNextKeyframeRecovers) {
  const int kCount = 60, kGop = 10, kFirstClean = 30;
  const auto stream = encodeStream(640, 360, kCount, kGop);
  std::mt19937 random(7);
  {
    auto decoder = VideoDecoder::create(exchange, sink, false);
    ASSERT_NE(decoder, nullptr);
    for (int i = 0; i < kCount; ++i) {
      std::vector<uint8_t> packet = stream[i];
      if (i < kFirstClean) {
        switch (i % 4) {
          case 0:  // flipped bytes
            for (size_t k = 0; k < packet.size() / 20 + 1; ++k) packet[random() % packet.size()] ^= uint8_t(random());
            break;
          case 1:  // truncated
            packet.resize(packet.size() / 3);
            break;
          case 2: {  // noise with start codes
            packet.assign(4000 + random() % 4000, 0);
            for (auto& b : packet) b = uint8_t(random());
            for (size_t k = 0; k + 4 < packet.size(); k += 397) {
              packet[k] = packet[k + 1] = 0;
              packet[k + 2] = 1;
            }
            break;
          }
          default:  // a single byte
            packet.resize(1);
            break;
        }
      }
      decoder->push(float(i), packet.data(), packet.size());
    }
  }
  EXPECT_EQ(sink.packets.size(), size_t(kCount));
  EXPECT_EQ(sink.busyAfterFailure, 0) << "a packet without a picture frees both slots";
  std::vector<uint32_t> clean;
  for (const auto& f : sink.frames) {
    if (f.timestamp >= kFirstClean) clean.push_back(f.number);
  }
  ASSERT_EQ(clean.size(), size_t(kCount - kFirstClean));
  for (int i = 0; i < kCount - kFirstClean; ++i) EXPECT_EQ(clean[i], uint32_t(kFirstClean + i));
}

TEST_F(VideoDecoderTest, HevcWithoutHardwareFailsCleanlyAndH264Follows) {
  auto hevc = VideoDecoder::create(exchange, sink, true);
  if (hevc != nullptr) {
    EXPECT_TRUE(hevc->hardware());
    EXPECT_EQ(hevc->wireCodec(), 2u);
    GTEST_SKIP() << "this machine has a hardware HEVC decoder";
  }
  // Either the decoder offers no hardware configuration (noted) or the device cannot be made.
  const auto record = testing::takeErrorRecord();
  if (record) {
    EXPECT_EQ(*record, "we:sd:34");
  }
  auto fallback = VideoDecoder::create(exchange, sink, false);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->wireCodec(), 1u);
}

}  // namespace
}  // namespace engine
