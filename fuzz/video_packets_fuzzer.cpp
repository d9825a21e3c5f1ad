// The H.264 decoder path fed VideoPacket messages: the packet reader, the decoder's packet ring
// and FFmpeg behind it. Every picture handed over is a real picture; the decoder stops cleanly.
//
// Under AddressSanitizer a large block is mapped when allocated and unmapped when freed, and
// every first touch of its pages faults: with the decoder's packet buffers and FFmpeg's picture
// pools made anew for each decoder and each change of picture size, that took most of the
// harness's time (and far more on a busy machine, where unmapping waits for the other cores).
// So this harness brings its own av_buffer_alloc, which keeps freed blocks of 64 KB and more
// by their exact size (up to 1 GB in all) and hands them out again; every other size is
// allocated as FFmpeg's own does. An exact size keeps each red zone where it was.

#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <vector>

#include "fuzz_support.h"
#include "link/messages.h"
#include "media/frame_exchange.h"
#include "media/frame_sink.h"
#include "media/video_decoder.h"

using namespace engine;

namespace {

struct Sink final : FrameSink {
  explicit Sink(FrameExchange& e) : exchange(e) {}
  void onPacket(float) override {
    std::lock_guard<std::mutex> g(lock);
    ++taken;
    changed.notify_all();
  }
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
  std::mutex lock;
  std::condition_variable changed;
  uint64_t taken = 0;
};

constexpr size_t kPooledFrom = 64 * 1024;
constexpr size_t kPoolBytes = size_t(1) << 30;

std::mutex poolLock;
// Free blocks by size; never destroyed, so they stay reachable at exit.
std::map<size_t, std::vector<uint8_t*>>& pool = *new std::map<size_t, std::vector<uint8_t*>>;
size_t pooledBytes = 0;

void returnToPool(void* opaque, uint8_t* data) {
  const auto size = reinterpret_cast<size_t>(opaque);
  {
    std::lock_guard<std::mutex> g(poolLock);
    if (pooledBytes + size <= kPoolBytes) {
      pool[size].push_back(data);
      pooledBytes += size;
      return;
    }
  }
  av_free(data);
}

}  // namespace

extern "C" AVBufferRef* av_buffer_alloc(size_t size) {
  uint8_t* data = nullptr;
  void (*release)(void*, uint8_t*) = av_buffer_default_free;
  if (size >= kPooledFrom) {
    release = returnToPool;
    std::lock_guard<std::mutex> g(poolLock);
    auto free = pool.find(size);
    if (free != pool.end() && !free->second.empty()) {
      data = free->second.back();
      free->second.pop_back();
      pooledBytes -= size;
    }
  }
  if (data == nullptr) data = static_cast<uint8_t*>(av_malloc(size));
  if (data == nullptr) return nullptr;
  AVBufferRef* ref = av_buffer_create(data, size, release, reinterpret_cast<void*>(size), 0);
  if (ref == nullptr) release(reinterpret_cast<void*>(size), data);
  return ref;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The decoder keeps memory from one input to the next, so nearly every input would end in a
  // leak search of the whole heap (two thirds of the time). Leaks are still searched for once,
  // when the process ends.
  fuzz::defaultFlag(argc, argv, "-detect_leaks=0");
  fuzz::makePrivateWorld("video");
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

// Making a decoder (the codec's context and its first tables) costs about two milliseconds
// under the sanitizer, ten times an input's own: a decoder serves 64 inputs in a row, each
// taken whole before the next, and is then stopped and made anew, so that stopping is fuzzed
// too. Within the 64 a stream may lean on what an earlier one left (parameter sets, reference
// pictures), as a phone's next stream on a kept decoder would.
constexpr int kInputsPerDecoder = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FrameExchange exchange;
  static Sink sink(exchange);
  static std::unique_ptr<VideoDecoder> decoder;
  static int inputs = 0;
  if (decoder == nullptr || inputs++ % kInputsPerDecoder == 0) {
    decoder.reset();
    exchange.clear();
    decoder = VideoDecoder::create(exchange, sink, false);
    FUZZ_CHECK(decoder != nullptr);
  }
  {
    std::lock_guard<std::mutex> g(sink.lock);
    sink.taken = 0;
  }
  const uint64_t droppedBefore = decoder->droppedPictures();
  uint64_t pushed = 0;
  fuzz::forEachMessage(data, size, [&](const uint8_t* m, size_t n) {
    if (auto v = readVideoPacket(m, n)) {
      decoder->push(v->timestamp, v->data.data(), v->data.size());
      if (!v->data.empty()) ++pushed;
    }
  });
  // Let the worker take what was queued before the next input. A packet gives no picture or
  // several, so what is counted is packets: taken by the worker, or dropped by the queue bound
  // (all drops happen in push, so their count is final here).
  const uint64_t dropped = decoder->droppedPictures() - droppedBefore;
  std::unique_lock<std::mutex> g(sink.lock);
  if (!sink.changed.wait_for(g, std::chrono::seconds(5), [&] { return sink.taken + dropped >= pushed; })) {
    g.unlock();
    decoder.reset();  // stuck: the next input starts on a new one
  }
  return 0;
}
