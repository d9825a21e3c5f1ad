// FFmpeg's log level belongs to the process that loads the library: making and running a
// decoder leaves whatever level the host chose.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/frame_exchange.h"
#include "media/video_decoder.h"

namespace engine {
namespace {

class CountingSink final : public FrameSink {
 public:
  void onPacket(float) override {}
  void onFrame(bool, float) override { ++frames; }
  std::atomic<int> frames{0};
};

TEST(HostLogLevel, DecoderLeavesTheHostsFfmpegLevel) {
  const int before = av_log_get_level();
  for (int level : {AV_LOG_QUIET, AV_LOG_WARNING, AV_LOG_DEBUG}) {
    for (bool hevc : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "level " << level << (hevc ? " HEVC" : " H.264"));
      av_log_set_level(level);
      FrameExchange exchange;
      CountingSink sink;
      auto decoder = VideoDecoder::create(exchange, sink, hevc);  // HEVC may lack hardware: null
      EXPECT_EQ(av_log_get_level(), level);
      if (!decoder) continue;
      std::vector<uint8_t> junk(64, 0x5A);  // not a picture: the decoder complains and goes on
      decoder->push(0.0f, junk.data(), junk.size());
      for (int i = 0; i < 5000 && sink.frames == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(sink.frames, 1);
      decoder.reset();
      EXPECT_EQ(av_log_get_level(), level);
    }
  }
  av_log_set_level(before);
}

}  // namespace
}  // namespace engine
