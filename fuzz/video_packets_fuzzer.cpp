// The H.264 decoder path fed VideoPacket messages: the packet reader, the decoder's packet ring
// and FFmpeg behind it. Every picture handed over is a real picture; the decoder stops cleanly.

#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "fuzz_support.h"
#include "link/messages.h"
#include "media/frame_exchange.h"
#include "media/frame_sink.h"
#include "media/video_decoder.h"

using namespace engine;

namespace {

struct Sink final : FrameSink {
  explicit Sink(FrameExchange& e) : exchange(e) {}
  void onPacket(float) override { ++taken; }
  void onFrame(bool noFrame, float) override {
    if (!noFrame) {
      int slot = exchange.takeReady();
      if (slot >= 0) {
        AVFrame* f = exchange.frameSlots[slot].frame;
        FUZZ_CHECK(f->width >= 0 && f->height >= 0);
        exchange.markFree(f);
      }
    }
  }
  FrameExchange& exchange;
  std::atomic<uint64_t> taken{0};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("video");
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FrameExchange exchange;
  static Sink sink(exchange);
  exchange.clear();
  sink.taken = 0;
  uint64_t pushed = 0;
  {
    auto decoder = VideoDecoder::create(exchange, sink, false);
    FUZZ_CHECK(decoder != nullptr);
    fuzz::forEachMessage(data, size, [&](const uint8_t* m, size_t n) {
      if (auto v = readVideoPacket(m, n)) {
        decoder->push(v->timestamp, v->data.data(), v->data.size());
        if (!v->data.empty()) ++pushed;
      }
    });
    // Let the worker take what was queued before it is stopped. A packet gives no picture or
    // several, so what is counted is packets: taken by the worker, or dropped by the queue bound.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sink.taken + decoder->droppedPictures() < pushed && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
