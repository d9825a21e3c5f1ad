#include "media/video_decoder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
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
    if (packetDelay.count() > 0) std::this_thread::sleep_for(packetDelay);
    std::unique_lock<std::mutex> guard(mutex_);
    packets.push_back(timestamp);
    gateChanged_.wait(guard, [this] { return !gateClosed_; });
  }
  size_t packetCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return packets.size();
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
  // Set before the decoder starts: makes every packet this much slower to decode.
  std::chrono::milliseconds packetDelay{0};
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

// Pushes the packet and waits until the worker has taken it, so that the queue bound never
// drops anything.
void pushTaken(VideoDecoder& decoder, RecordingSink& sink, float time, const std::vector<uint8_t>& p) {
  const size_t before = sink.packetCount();
  decoder.push(time, p.data(), p.size());
  sink.waitForPackets(before + 1);
}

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
        pushTaken(*decoder, recorder, float(i) * 0.5f, stream[i]);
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

TEST_F(VideoDecoderTest, FullQueueDropsWholePicturesUpToTheNextKeyFrame) {
  const int kGop = 10;
  const auto stream = encodeStream(640, 360, 40, kGop);
  auto decoder = VideoDecoder::create(exchange, sink, false);
  ASSERT_NE(decoder, nullptr);
  const auto at = [](int i) { return float(i) / 30; };

  // The worker is held inside its first packet, as a decoder far too slow for the stream.
  sink.closeGate();
  decoder->push(at(0), stream[0].data(), stream[0].size());
  sink.waitForPackets(1);
  for (int i = 1; i <= 8; ++i) decoder->push(at(i), stream[i].data(), stream[i].size());
  const auto dropped = int(decoder->droppedPictures());
  ASSERT_GT(dropped, 0) << "more than the bound was queued";
  const auto record = testing::takeErrorRecord();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->rfind("we:sd.Q", 0), 0u) << *record;
  const int accepted = 8 - dropped;

  sink.openGate();
  sink.waitForPackets(size_t(1 + accepted));
  // There is room again, but picture 9 refers to dropped ones: it goes too; 10 is a key frame.
  decoder->push(at(9), stream[9].data(), stream[9].size());
  EXPECT_EQ(int(decoder->droppedPictures()), dropped + 1);
  for (int i = 10; i < 40; ++i) pushTaken(*decoder, sink, at(i), stream[i]);
  decoder.reset();

  EXPECT_EQ(sink.unreadable, 0);
  EXPECT_EQ(sink.failures, 0);
  std::vector<uint32_t> numbers;
  for (const auto& f : sink.frames) {
    numbers.push_back(f.number);
    EXPECT_EQ(f.timestamp, at(int(f.number)));
  }
  std::vector<uint32_t> expected;
  for (int i = 0; i <= accepted; ++i) expected.push_back(uint32_t(i));
  for (int i = kGop; i < 40; ++i) expected.push_back(uint32_t(i));
  EXPECT_EQ(numbers, expected);
}

TEST_F(VideoDecoderTest, SlowStreamMovesToFrameThreadsAtAKeyFrameWithoutLosingOrder) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: one thread";
  const int kCount = 40, kGop = 10;
  const auto stream = encodeStream(640, 360, kCount, kGop);
  auto decoder = VideoDecoder::create(exchange, sink, false);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->threads(), 1);
  // Each packet takes longer than the picture interval.
  sink.packetDelay = std::chrono::milliseconds(40);
  for (int i = 0; i < kCount; ++i) pushTaken(*decoder, sink, float(i) / 30, stream[i]);
#if defined(__SANITIZE_THREAD__)
  EXPECT_EQ(decoder->threads(), 1) << "a sanitized build keeps one thread";
#else
  EXPECT_EQ(decoder->threads(), 2);
#endif
  decoder.reset();
  EXPECT_EQ(sink.unreadable, 0);
  EXPECT_EQ(sink.failures, 0);
  // The switch happens at a key frame; what the frame threads still hold comes out when the
  // decoder ends.
  ASSERT_EQ(sink.frames.size(), size_t(kCount));
  for (size_t i = 0; i < sink.frames.size(); ++i) {
    EXPECT_EQ(sink.frames[i].number, i);
    EXPECT_EQ(sink.frames[i].timestamp, float(i) / 30);
  }
}

TEST(DecodableStart, KeyPicturesAndParameterSetsOnly) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool hevc;
    bool key;
  } cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, false, true},             // IDR slice
      {{0, 0, 1, 0x67, 0x42}, false, true},                 // sequence parameter set
      {{0, 0, 0, 1, 0x41, 0x9A}, false, false},             // non-IDR slice
      {{0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65}, false, true},  // delimiter, then IDR
      {{0, 0, 0, 1, 0x26, 0x01}, true, true},               // IDR_W_RADL
      {{0, 0, 0, 1, 0x40, 0x01}, true, true},               // video parameter set
      {{0, 0, 0, 1, 0x02, 0x01}, true, false},              // TRAIL_R
      {{0x65, 0x88, 0x84}, false, false},                   // no start code
      {{0, 0, 1}, false, false},                            // start code, no header
      {{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(startsDecodableStream(c.bytes.data(), c.bytes.size(), c.hevc), c.key);
  }
}

TEST_F(VideoDecoderTest, OversizedPacketIsDropped) {
  auto decoder = VideoDecoder::create(exchange, sink, false);
  ASSERT_NE(decoder, nullptr);
  std::vector<uint8_t> big(VideoDecoder::kMaxPacketBytes + 1, 0);
  decoder->push(0, big.data(), big.size());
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
      pushTaken(*decoder, sink, float(i), packet);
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
