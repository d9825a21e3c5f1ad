// Per-picture cost of the engine's decode + conversion against plain libavcodec + libswscale
// on the same stream in the same run, and the latency from push() to the picture being in the
// camera buffer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media_video/fake_camera.h"
#include "media/video_decoder.h"
#include "output/frame_sink_output.h"
#include "testmedia/video_encoder.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> packets;
};

const Stream& streamFor(int height) {
  static std::map<int, Stream> streams;
  Stream& s = streams[height];
  if (s.packets.empty()) {
    testmedia::VideoEncoderConfig config;
    config.height = height;
    config.width = height * 16 / 9;
    config.gop = 30;
    config.bitRate = height >= 2160 ? 20000000 : 6000000;
    testmedia::VideoEncoder encoder(config);
    const int count = height >= 2160 ? 12 : 30;
    for (int i = 0; i < count; ++i) {
      const auto p = encoder.encode(uint32_t(i));
      s.packets.emplace_back(p.data.begin(), p.data.end());
    }
    s.width = config.width;
    s.height = config.height;
  }
  return s;
}

class NoHostContext final : public FrameSinkContext {
 public:
  explicit NoHostContext(CameraTarget& camera) : camera_(camera) {}
  CameraTarget* camera() override { return &camera_; }
  PhoneLink* activeLink() override { return nullptr; }
  HostSink* hostSink() override { return nullptr; }
  bool isActiveSlot() const override { return false; }

 private:
  CameraTarget& camera_;
};

// Forwards to the frame sink and notes when each picture is in the camera buffer.
class TimedSink final : public FrameSink {
 public:
  explicit TimedSink(FrameSinkOutput& output) : output_(output) {}
  void onPacket(float t) override { output_.onPacket(t); }
  void onFrame(bool noFrame, float t) override {
    output_.onFrame(noFrame, t);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++done_;
      lastDone_ = Clock::now();
    }
    changed_.notify_all();
  }
  Clock::time_point waitFor(int count) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return done_ >= count; });
    return lastDone_;
  }
  int done() {
    std::lock_guard<std::mutex> guard(mutex_);
    return done_;
  }

 private:
  FrameSinkOutput& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int done_ = 0;
  Clock::time_point lastDone_;
};

struct EnginePipeline {
  explicit EnginePipeline(const Stream& s) {
    camera.setFormat({s.width, s.height, 30, 1});
    camera.clearBuffers();
    decoder = VideoDecoder::create(exchange, timed, false);
  }
  testing::FakeCamera camera;
  FrameExchange exchange;
  NoHostContext context{camera};
  FrameSinkOutput output{exchange, context};
  TimedSink timed{output};
  std::unique_ptr<VideoDecoder> decoder;
};

// Plain libavcodec (the same thread settings) and one libswscale conversion to the same output.
struct ReferencePipeline {
  explicit ReferencePipeline(const Stream& s) : width(s.width), height(s.height) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context = avcodec_alloc_context3(codec);
    context->thread_count = 0;
    context->thread_type = FF_THREAD_SLICE;
    avcodec_open2(context, codec, nullptr);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    out.resize(size_t(width) * height * 2);
  }
  ~ReferencePipeline() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  void decode(const std::vector<uint8_t>& bytes) {
    av_new_packet(packet, int(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), packet->data);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    if (avcodec_receive_frame(context, frame) == 0) {
      scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                    width, height, AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr,
                                    nullptr, nullptr);
      uint8_t* planes[4] = {out.data()};
      int strides[4] = {width * 2};
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
      av_frame_unref(frame);
    }
  }
  int width, height;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  std::vector<uint8_t> out;
};

// One iteration decodes the whole stream both ways; the reported time is the engine's.
void BM_DecodeAndConvert(benchmark::State& state) {
  const Stream& s = streamFor(int(state.range(0)));
  EnginePipeline engine(s);
  if (!engine.decoder) {
    state.SkipWithError("no decoder");
    return;
  }
  ReferencePipeline reference(s);
  double engineSeconds = 0, referenceSeconds = 0;
  int target = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (size_t i = 0; i < s.packets.size(); ++i) {
      engine.decoder->push(float(i), s.packets[i].data(), s.packets[i].size());
    }
    target += int(s.packets.size());
    const auto end = engine.timed.waitFor(target);
    const double e = std::chrono::duration<double>(end - start).count();
    const auto refStart = Clock::now();
    for (const auto& p : s.packets) reference.decode(p);
    const double r = std::chrono::duration<double>(Clock::now() - refStart).count();
    engineSeconds += e;
    referenceSeconds += r;
    state.SetIterationTime(e);
  }
  const double pictures = double(state.iterations()) * double(s.packets.size());
  state.counters["engine_ms_per_picture"] = 1000 * engineSeconds / pictures;
  state.counters["reference_ms_per_picture"] = 1000 * referenceSeconds / pictures;
  state.counters["ratio"] = engineSeconds / referenceSeconds;
  state.SetItemsProcessed(int64_t(pictures));
}
BENCHMARK(BM_DecodeAndConvert)->Arg(1080)->Arg(2160)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each picture pushed alone: the time until it sits in the camera buffer.
void BM_PushToCameraLatency(benchmark::State& state) {
  const Stream& s = streamFor(int(state.range(0)));
  EnginePipeline engine(s);
  if (!engine.decoder) {
    state.SkipWithError("no decoder");
    return;
  }
  std::vector<double> latencies;
  latencies.reserve(100000);
  int target = 0;
  size_t next = 0;
  for (auto _ : state) {
    const auto& p = s.packets[next];
    next = (next + 1) % s.packets.size();
    const auto start = Clock::now();
    engine.decoder->push(0, p.data(), p.size());
    const auto end = engine.timed.waitFor(++target);
    const double l = std::chrono::duration<double>(end - start).count();
    latencies.push_back(l);
    state.SetIterationTime(l);
  }
  if (latencies.empty()) return;
  std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
  state.counters["median_ms"] = 1000 * latencies[latencies.size() / 2];
}
BENCHMARK(BM_PushToCameraLatency)->Arg(1080)->Arg(2160)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace engine

BENCHMARK_MAIN();
