#include "media/video_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "common/clock.h"
#include "common/platform/usable_cores.h"
#include "error_record_probe.h"
#include "testmedia/test_picture.h"
#include "testmedia/video_encoder.h"

namespace engine {
namespace {

namespace tm = engine::testmedia;

// Time as the decoder sees it: moved only by the test and by the sink's decoding costs.
class FakeClock final : public PacingClock {
 public:
  double now() override { return now_.load(); }
  void sleep(unsigned milliseconds) override { advance(milliseconds / 1000.0); }
  void advance(double seconds) {
    double t = now_.load();
    while (!now_.compare_exchange_weak(t, t + seconds)) {
    }
  }

 private:
  std::atomic<double> now_{100.0};
};

// Reads the frame number of every picture the decoder leaves, as the frame sink would take it.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(FrameExchange& exchange) : exchange_(exchange) {}

  void onPacket(float timestamp) override {
    std::unique_lock<std::mutex> guard(mutex_);
    // The decoding of this packet takes that long on the decoder's clock.
    if (packetCost) clock.advance(packetCost(packets.size()));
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
    if (number) frames.push_back({*number, timestamp, packets.size()});
    else ++unreadable;
    framesChanged_.notify_all();
  }
  void waitForFrames(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    framesChanged_.wait_for(guard, std::chrono::seconds(30), [&] { return frames.size() >= count; });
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
    size_t packetsTaken;  // when the picture came out
  };
  FakeClock clock;
  // Set before the decoder starts: the decoding time of the packet with that index.
  std::function<double(size_t)> packetCost;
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
  std::condition_variable framesChanged_;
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

std::vector<uint32_t> frameNumbers(const RecordingSink& sink) {
  std::vector<uint32_t> numbers;
  for (const auto& f : sink.frames) numbers.push_back(f.number);
  return numbers;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// A network stall ends in a burst of pictures that arrive back to back: they have waited for
// the network, not for the decoder, which decodes them all.
TEST_F(VideoDecoderTest, BurstAfterAStallIsDecodedWhole) {
  const int kCount = 60, kBurstFrom = 20, kBurst = 12;
  const auto stream = encodeStream(640, 360, kCount, 30);
  auto decoder = VideoDecoder::create(exchange, sink, false, &sink.clock);
  ASSERT_NE(decoder, nullptr);
  const auto at = [](int i) { return float(i) / 30; };
  for (int i = 0; i < kCount; ++i) {
    if (i == kBurstFrom) {
      sink.waitForFrames(size_t(i));
      sink.clock.advance(0.5);  // nothing arrives for half a second
    }
    const bool inBurst = i >= kBurstFrom && i < kBurstFrom + kBurst;
    if (inBurst) {
      sink.clock.advance(0.001);
      decoder->push(at(i), stream[i].data(), stream[i].size());
      continue;
    }
    sink.waitForFrames(size_t(i));  // the decoder has caught up
    sink.clock.advance(1.0 / 30);
    decoder->push(at(i), stream[i].data(), stream[i].size());
  }
  const uint64_t dropped = decoder->droppedPictures();
  decoder.reset();
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(sink.packets.size(), size_t(kCount));
  EXPECT_EQ(frameNumbers(sink), range(0, kCount));
  EXPECT_EQ(sink.failures, 0);
  EXPECT_EQ(testing::takeErrorRecord(), std::nullopt);
}

// A decoder that falls behind for good (here held inside a key frame's packet) keeps the camera
// live: once the oldest queued picture has waited longer than the bound, pictures are dropped
// whole up to the next key frame that arrives while there is room again. The bound is 0.2 s,
// and 1 s at the start of a stream, while one thread decodes until the steady pictures show
// whether it keeps pace.
TEST_F(VideoDecoderTest, DecoderBehindDropsWholePicturesUpToTheNextKeyFrame) {
  const int kGop = 10, kCount = 50;
  const auto stream = encodeStream(640, 360, kCount, kGop);
  struct Case {
    const char* what;
    int held;             // the key frame the decoder is held in; the ones before are decoded
    double spacing;       // seconds between the pictures that arrive meanwhile
    int firstDropped;     // the first that finds the oldest queued one waited too long
  };
  const Case cases[] = {
      // 11 to 17 find picture 11 waited at most 0.18 s, 18 finds 0.21 s.
      {"a stream on its way", kGop, 0.03, 18},
      // 1 to 23 find picture 1 waited at most 0.99 s, 24 finds 1.035 s.
      {"the start", 0, 0.045, 24},
  };
  const auto at = [](int i) { return float(i) / 30; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink recorder(exchange);
    auto decoder = VideoDecoder::create(exchange, recorder, false, &recorder.clock);
    ASSERT_NE(decoder, nullptr);
    for (int i = 0; i < c.held; ++i) {
      recorder.clock.advance(1.0 / 30);
      pushTaken(*decoder, recorder, at(i), stream[i]);
    }
    recorder.waitForFrames(size_t(c.held));
    recorder.closeGate();
    decoder->push(at(c.held), stream[c.held].data(), stream[c.held].size());
    recorder.waitForPackets(size_t(c.held) + 1);
    const int lastHeld = kGop * 2 + 5;
    for (int i = c.held + 1; i <= lastHeld; ++i) {
      recorder.clock.advance(c.spacing);
      decoder->push(at(i), stream[i].data(), stream[i].size());
    }
    EXPECT_EQ(decoder->droppedPictures(), uint64_t(lastHeld + 1 - c.firstDropped));
    const auto record = testing::takeErrorRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->rfind("we:sd.Q", 0), 0u) << *record;

    recorder.openGate();
    recorder.waitForPackets(size_t(c.firstDropped));
    // Room again, but the pictures up to the next key frame refer to dropped ones.
    const int nextKey = (lastHeld / kGop + 1) * kGop;
    size_t taken = size_t(c.firstDropped);
    for (int i = lastHeld + 1; i < kCount; ++i) {
      recorder.clock.advance(1.0 / 30);
      decoder->push(at(i), stream[i].data(), stream[i].size());
      if (i >= nextKey) recorder.waitForPackets(++taken);
    }
    decoder.reset();
    std::vector<uint32_t> expected = range(0, uint32_t(c.firstDropped));
    for (uint32_t i = uint32_t(nextKey); i < uint32_t(kCount); ++i) expected.push_back(i);
    EXPECT_EQ(frameNumbers(recorder), expected);
    for (const auto& f : recorder.frames) EXPECT_EQ(f.timestamp, at(int(f.number)));
    EXPECT_EQ(recorder.unreadable, 0);
    EXPECT_EQ(recorder.failures, 0);
  }
}

bool mayUseFrameThreads() {
#if defined(__SANITIZE_THREAD__)
  return false;  // a thread-sanitized build decodes with one thread
#else
  return usableCores() >= 2;
#endif
}

// The number of threads follows the steady pictures. One thread gives each picture out right
// after its own packet; two frame threads give it out one packet later. A fresh decoder's
// first key frame costing more than a picture interval changes nothing.
TEST_F(VideoDecoderTest, ThreadsFollowTheSteadyPicturesAndNoPictureIsLost) {
  const int kCount = 70, kGop = 30;
  const auto stream = encodeStream(640, 360, kCount, kGop);
  struct Case {
    const char* what;
    double keyCost, steadyCost;
    int threads;  // expected from the second key frame on
  };
  const Case cases[] = {
      {"keeps pace", 0.060, 0.012, 1},
      {"cannot keep pace", 0.060, 0.040, mayUseFrameThreads() ? 2 : 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink recorder(exchange);
    std::unique_ptr<VideoDecoder> decoder;
    // Frame threads share the work: two take half as long per picture, which keeps pace.
    recorder.packetCost = [&](size_t i) { return i % kGop == 0 ? c.keyCost : c.steadyCost / decoder->threads(); };
    decoder = VideoDecoder::create(exchange, recorder, false, &recorder.clock);
    ASSERT_NE(decoder, nullptr);
    for (int i = 0; i < kCount; ++i) pushTaken(*decoder, recorder, float(i) / 30, stream[i]);
    recorder.waitForFrames(size_t(kCount - c.threads + 1));
    EXPECT_EQ(decoder->threads(), c.threads);
    const uint64_t dropped = decoder->droppedPictures();
    decoder.reset();  // what frame threads still hold comes out
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(recorder.failures, 0);
    ASSERT_EQ(frameNumbers(recorder), range(0, kCount)) << "nothing lost, the start included";
    for (const auto& f : recorder.frames) {
      EXPECT_EQ(f.timestamp, float(f.number) / 30);
      if (f.number + 1 >= uint32_t(kCount)) continue;  // the last comes out at the end
      // Packets taken before the picture came out, beyond its own.
      const int delay = int(f.packetsTaken) - 1 - int(f.number);
      const int expected = f.number < uint32_t(kGop) ? 0 : c.threads - 1;
      EXPECT_EQ(delay, expected) << "picture " << f.number;
    }
  }
}

// Pictures larger than 1080p start on two frame threads: nothing is lost and the first picture
// comes out one packet later.
TEST_F(VideoDecoderTest, LargePicturesStartOnTwoThreads) {
  const int kCount = 4;
  const auto stream = encodeStream(2560, 1440, kCount, 30);
  auto decoder = VideoDecoder::create(exchange, sink, false, &sink.clock);
  ASSERT_NE(decoder, nullptr);
  for (int i = 0; i < kCount; ++i) pushTaken(*decoder, sink, float(i) / 30, stream[i]);
  const int threads = mayUseFrameThreads() ? 2 : 1;
  sink.waitForFrames(size_t(kCount - threads + 1));
  EXPECT_EQ(decoder->threads(), threads);
  decoder.reset();
  EXPECT_EQ(frameNumbers(sink), range(0, kCount));
  ASSERT_FALSE(sink.frames.empty());
  EXPECT_EQ(sink.frames[0].packetsTaken, size_t(threads));
  EXPECT_EQ(sink.failures, 0);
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

// Start codes anywhere, overlapping, split by the packet's end or at its very start: the answer
// is the plain byte-by-byte reading of the packet.
TEST(DecodableStart, AgreesWithAReadingByteByByte) {
  auto byteByByte = [](const std::vector<uint8_t>& b, bool hevc) {
    for (size_t i = 0; i + 3 < b.size(); ++i) {
      if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
      const int type = hevc ? (b[i + 3] >> 1) & 0x3F : b[i + 3] & 0x1F;
      if (hevc ? (type >= 16 && type <= 21) || (type >= 32 && type <= 34) : type == 5 || type == 7) return true;
    }
    return false;
  };
  const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 0x65, 0x67, 0x41, 0x26, 0x40, 0x02};
  std::mt19937 random(11);
  int keys = 0;
  for (int n = 0; n < 20000; ++n) {
    std::vector<uint8_t> bytes(random() % 40);
    for (auto& b : bytes) b = alphabet[random() % sizeof alphabet];
    const bool hevc = (n & 1) != 0;
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const bool key = byteByByte(bytes, hevc);
    keys += key;
    ASSERT_EQ(startsDecodableStream(bytes.data(), bytes.size(), hevc), key);
  }
  EXPECT_GT(keys, 1000);  // the cases do reach key pictures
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
