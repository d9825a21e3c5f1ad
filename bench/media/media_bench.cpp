// What a slot costs, measured with clips made here by libx264 and compared side by side with
// plain FFmpeg on the same streams:
//  - decode + convert CPU per picture (all threads of the process) against libavcodec with its
//    defaults plus one libswscale call to the camera size;
//  - latency from packet arrival to the picture in the camera buffer, packets paced at 30 fps;
//  - CPU of an idle slot at 1920 x 1080 (YUY2), and resident memory of an idle and a
//    streaming slot.
// Usage: media_bench [repeats [clip]] (repeats default 3, CPU figures are their median; clip:
// only the clips whose name contains it, and no slot figures).

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "common/platform/ipc/device_directory.h"
#include "common/platform/ipc/shared_section.h"
#include "media/frame_exchange.h"
#include "media/video_decoder.h"
#include "media_video/fake_camera.h"
#include "output/camera_output.h"
#include "output/device_contract.h"
#include "output/fake_devices.h"
#include "output/frame_sink_output.h"
#include "output/idle_picture.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCameraWidth = 1920;
constexpr int kCameraHeight = 1080;
constexpr double kInterval = 1.0 / 30;

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// ---- clips ----

struct Clip {
  std::string name;
  int width = 0, height = 0;
  int bitRate = 0;
  bool noisy = false;
  std::vector<std::vector<uint8_t>> packets;
  double megabitsPerSecond = 0;
};

// A busy test pattern: a moving colour gradient, sharp bars sliding across, a scrolling
// checkerboard of fine detail and, for the noisy clip, fresh noise on every pixel.
void drawPattern(AVFrame* f, int n, bool noisy, std::mt19937& random) {
  const int w = f->width, h = f->height;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = f->data[0] + ptrdiff_t(y) * f->linesize[0];
    for (int x = 0; x < w; ++x) {
      int v = (x + y + 4 * n) & 255;
      if (((x + 12 * n) / 96) % 5 == 0) v = 235;                        // sliding bars
      if (y > h / 2 && y < h * 3 / 4 && (((x + 3 * n) ^ (y + n)) & 8)) v = 40;  // detail
      row[x] = uint8_t(v);
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* row = f->data[p] + ptrdiff_t(y) * f->linesize[p];
      for (int x = 0; x < w / 2; ++x) row[x] = uint8_t(p == 1 ? (x + 2 * n) & 255 : (y + 3 * n) & 255);
    }
  }
  if (noisy) {
    std::uniform_int_distribution<int> d(-24, 24);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = f->data[0] + ptrdiff_t(y) * f->linesize[0];
      for (int x = 0; x < w; ++x) row[x] = uint8_t(std::clamp(row[x] + d(random), 16, 235));
    }
  }
}

// One second's key frame interval, no B-frames, parameter sets before every key frame, as
// phones send; the x264 defaults otherwise (CABAC, deblocking).
Clip makeClip(const std::string& name, int width, int height, int bitRate, bool noisy, int count) {
  Clip clip{name, width, height, bitRate, noisy, {}, 0};
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return clip;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, 30};
  c->framerate = AVRational{30, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = 30;
  c->max_b_frames = 0;
  c->bit_rate = bitRate;
  c->rc_max_rate = bitRate;
  c->rc_buffer_size = bitRate;
  c->thread_count = 0;
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:bframes=0:scenecut=0:keyint=30:min-keyint=30", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return clip;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::mt19937 random(7);
  size_t bytes = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(c, packet) == 0) {
      clip.packets.emplace_back(packet->data, packet->data + packet->size);
      bytes += size_t(packet->size);
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame);
    drawPattern(frame, i, noisy, random);
    frame->pts = i;
    avcodec_send_frame(c, frame);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  clip.megabitsPerSecond = double(bytes) * 8 / (double(clip.packets.size()) * kInterval) / 1e6;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return clip;
}

// ---- the engine's decoder and frame sink ----

class CameraContext final : public FrameSinkContext {
 public:
  explicit CameraContext(CameraTarget& camera) : camera_(camera) {}
  CameraTarget* camera() override { return &camera_; }
  PhoneLink* activeLink() override { return nullptr; }
  HostSink* hostSink() override { return nullptr; }
  bool isActiveSlot() const override { return false; }

 private:
  CameraTarget& camera_;
};

// Passes everything to the frame sink and notes when each packet is taken and when each
// picture is in the camera buffer.
class TimedSink final : public FrameSink {
 public:
  explicit TimedSink(FrameSinkOutput& output) : output_(output) {}
  void onPacket(float t) override {
    output_.onPacket(t);
    std::lock_guard<std::mutex> guard(mutex_);
    ++taken_;
    changed_.notify_all();
  }
  void onFrame(bool noFrame, float t) override {
    output_.onFrame(noFrame, t);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(mutex_);
    if (!noFrame) {
      ++pictures_;
      work_.push_back(output_.decodeDelay() + double(output_.convertDuration()));
      const auto index = size_t(std::lround(double(t) / kInterval));
      if (index < arrivals_.size() && arrivals_[index] != Clock::time_point{})
        latencies_.push_back(std::chrono::duration<double>(now - arrivals_[index]).count());
    }
    changed_.notify_all();
  }
  void arrived(size_t index) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (arrivals_.size() <= index) arrivals_.resize(index + 1);
    arrivals_[index] = Clock::now();
  }
  void waitTaken(int count) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(5), [&] { return taken_ >= count; });
  }
  void waitPictures(int count, double seconds) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return pictures_ >= count; });
  }
  int pictures() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pictures_;
  }
  std::vector<double> latencies() {
    std::lock_guard<std::mutex> guard(mutex_);
    return latencies_;
  }
  // Per picture, the decode worker's time from handing the packet to the decoder to the
  // picture being in the camera buffer (the frame sink's own figures).
  std::vector<double> work() {
    std::lock_guard<std::mutex> guard(mutex_);
    return work_;
  }

 private:
  FrameSinkOutput& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int taken_ = 0;
  int pictures_ = 0;
  std::vector<Clock::time_point> arrivals_;
  std::vector<double> latencies_;
  std::vector<double> work_;
};

struct EnginePipeline {
  explicit EnginePipeline(CameraTarget& camera) : context(camera) {
    decoder = VideoDecoder::create(exchange, timed, false);
  }
  FrameExchange exchange;
  CameraContext context;
  FrameSinkOutput output{exchange, context};
  TimedSink timed{output};
  std::unique_ptr<VideoDecoder> decoder;
};

struct RunResult {
  double cpuPerPicture = 0;  // seconds
  int pictures = 0;
  int threads = 1;  // the engine's decoding threads at the end
};

// As fast as the decoder goes: each packet is queued once the previous one was taken, so the
// queue never overflows.
RunResult engineThroughput(const Clip& clip, int loops) {
  testing::FakeCamera camera(true);
  camera.setFormat({kCameraWidth, kCameraHeight, 30, 1});
  camera.clearBuffers();
  EnginePipeline engine(camera);
  if (!engine.decoder) return {};
  const int total = int(clip.packets.size()) * loops;
  const double cpu0 = processCpuSeconds();
  for (int i = 0; i < total; ++i) {
    const auto& p = clip.packets[size_t(i) % clip.packets.size()];
    engine.decoder->push(float(i * kInterval), p.data(), p.size());
    engine.timed.waitTaken(i + 1);
  }

  // Pictures a frame-threaded decoder still holds come out with the next packets; a bounded
  // wait is enough to count those that will.
  engine.timed.waitPictures(total - 2, 2.0);
  const double cpu = processCpuSeconds() - cpu0;
  const int pictures = engine.timed.pictures();
  return {pictures > 0 ? cpu / pictures : 0, pictures, engine.decoder->threads()};
}

struct LatencyResult {
  double median = 0, p95 = 0, fps = 0, cpuPerPicture = 0, work = 0;
  int pushed = 0, pictures = 0;
};

LatencyResult enginePaced(const Clip& clip, int loops) {
  testing::FakeCamera camera(true);
  camera.setFormat({kCameraWidth, kCameraHeight, 30, 1});
  camera.clearBuffers();
  EnginePipeline engine(camera);
  if (!engine.decoder) return {};
  const int total = int(clip.packets.size()) * loops;
  const auto start = Clock::now();
  const double cpu0 = processCpuSeconds();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(i * kInterval)));
    const auto& p = clip.packets[size_t(i) % clip.packets.size()];
    engine.timed.arrived(size_t(i));
    engine.decoder->push(float(i * kInterval), p.data(), p.size());
  }
  engine.timed.waitPictures(total - 2, 1.0);
  const double cpu = processCpuSeconds() - cpu0;
  LatencyResult r;
  const std::vector<double> l = engine.timed.latencies();
  r.median = median(l);
  r.p95 = percentile(l, 0.95);
  r.work = median(engine.timed.work());
  r.pushed = total;
  r.pictures = engine.timed.pictures();
  r.fps = double(r.pictures) / (double(total) * kInterval);
  r.cpuPerPicture = r.pictures > 0 ? cpu / r.pictures : 0;
  return r;
}

// ---- plain FFmpeg ----

// threads: 1 is libavcodec's default; more are frame threads.
RunResult referenceThroughput(const Clip& clip, int loops, int threads) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = threads;
  if (threads > 1) context->thread_type = FF_THREAD_FRAME;
  if (avcodec_open2(context, codec, nullptr) < 0) return {};
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> out(size_t(kCameraWidth) * kCameraHeight * 2);
  SwsContext* scaler = nullptr;
  int pictures = 0;
  const double cpu0 = processCpuSeconds();
  for (int i = 0; i < int(clip.packets.size()) * loops; ++i) {
    const auto& bytes = clip.packets[size_t(i) % clip.packets.size()];
    av_new_packet(packet, int(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(context, frame) == 0) {
      scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                    kCameraWidth, kCameraHeight, AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR,
                                    nullptr, nullptr, nullptr);
      uint8_t* planes[4] = {out.data()};
      int strides[4] = {kCameraWidth * 2};
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
      av_frame_unref(frame);
      ++pictures;
    }
  }
  const double cpu = processCpuSeconds() - cpu0;

  sws_freeContext(scaler);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return {pictures > 0 ? cpu / pictures : 0, pictures};
}

// ---- an idle and a streaming slot ----

struct SlotWorld {
  SlotWorld() {
    char pattern[] = "/tmp/media-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    root = made != nullptr ? made : "/tmp";
    std::filesystem::create_directories(root + "/devices");
    std::filesystem::create_directories(root + "/settings");
    setenv("TOVEK_DEVICE_DIR", (root + "/devices").c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (root + "/settings").c_str(), 1);
    setenv("TOVEK_IPC_TAG", ("bench" + std::to_string(getpid())).c_str(), 1);
  }
  ~SlotWorld() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

struct SlotResult {
  double idlePercent = 0;
  double idleMegabytes = 0;
  std::vector<double> streamingMegabytes;  // per clip
};

SlotResult slotCosts(const std::vector<Clip>& clips) {
  SlotResult r;
  SlotWorld world;
  clearDevicePaths();
  test::FakeMicrophone microphone;
  if (!microphone.start()) return r;
  SharedSection section;  // the camera side's
  if (!section.open(kSlotNames[0].section, kSectionBytes)) return r;
  FrameSectionView view(section.data());
  view.setVersion(kSectionVersion);
  view.setRequested(kCameraWidth, kCameraHeight, 30.0f, 1);

  // Memory freed by the runs before goes back to the system, so the slot's own pages are new.
  malloc_trim(0);
  const double before = residentMegabytes();
  auto camera = std::make_unique<CameraOutput>(0, nullptr, IdlePicture::create());
  if (camera->setUp() != 0) return r;
  // Idle pictures go out ten a second: the cost of one picture, times ten, once the animation's
  // cycle has been seen.
  for (int i = 0; i < 17; ++i) camera->pumpOnce();
  const int pictures = 34;
  const double cpu0 = threadCpuSeconds();
  for (int i = 0; i < pictures; ++i) camera->pumpOnce();
  r.idlePercent = (threadCpuSeconds() - cpu0) / pictures * 10 * 100;
  r.idleMegabytes = residentMegabytes() - before;

  camera->setStreaming(true);
  camera->pumpOnce();  // as the pacing thread does when the stream starts
  for (const Clip& clip : clips) {
    malloc_trim(0);
    FrameExchange exchange;
    CameraContext context(*camera);
    FrameSinkOutput output(exchange, context);
    TimedSink timed(output);
    auto decoder = VideoDecoder::create(exchange, timed, false);
    if (decoder) {
      for (size_t i = 0; i < clip.packets.size(); ++i) {
        decoder->push(float(double(i) * kInterval), clip.packets[i].data(), clip.packets[i].size());
        timed.waitTaken(int(i) + 1);
      }
      timed.waitPictures(int(clip.packets.size()) - 2, 2.0);
      r.streamingMegabytes.push_back(residentMegabytes() - before);
    }
  }
  camera->tearDown();
  return r;
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  double load[3] = {};
  getloadavg(load, 3);
  char text[256];
  std::snprintf(text, sizeof text, "%s, %u logical cores, load average %.1f", model.c_str(),
                std::thread::hardware_concurrency(), load[0]);
  return text;
}

}  // namespace
}  // namespace engine

int main(int argc, char** argv) {
  using namespace engine;
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  av_log_set_level(AV_LOG_ERROR);
  std::printf("machine: %s\n", machine().c_str());
  std::printf("making clips with libx264...\n");
  std::fflush(stdout);
  const std::string only = argc > 2 ? argv[2] : "";
  struct Wanted {
    const char* name;
    int width, height, bitRate;
    bool noisy;
  } wanted[] = {{"1080p30 8 Mb/s", 1920, 1080, 8'000'000, false},
                {"4K30 30 Mb/s", 3840, 2160, 30'000'000, false},
                {"4K30 40 Mb/s noisy", 3840, 2160, 40'000'000, true}};
  std::vector<Clip> clips;
  for (const Wanted& w : wanted) {
    if (std::string(w.name).find(only) == std::string::npos) continue;
    clips.push_back(makeClip(w.name, w.width, w.height, w.bitRate, w.noisy, 90));
  }

  std::printf("\ndecode + convert to %dx%d YUY2, CPU ms per picture (all threads, median of %d)\n",
              kCameraWidth, kCameraHeight, repeats);
  std::printf("| clip | actual Mb/s | engine threads | engine | FFmpeg 1 thread | ratio | FFmpeg same threads | ratio | paced: fps | latency median ms | p95 ms | decode + convert median ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Clip& clip : clips) {
    if (clip.packets.empty()) {
      std::printf("| %s | no encoder | | | | | | |\n", clip.name.c_str());
      continue;
    }
    std::vector<double> engineCpu, referenceCpu, sameCpu;
    int threads = 1;
    for (int i = 0; i < repeats; ++i) {
      const RunResult run = engineThroughput(clip, 1);
      threads = run.threads;
      engineCpu.push_back(run.cpuPerPicture);
      referenceCpu.push_back(referenceThroughput(clip, 1, 1).cpuPerPicture);
      sameCpu.push_back(threads > 1 ? referenceThroughput(clip, 1, threads).cpuPerPicture : referenceCpu.back());
    }
    const LatencyResult paced = enginePaced(clip, 2);
    const double e = median(engineCpu) * 1000, ref = median(referenceCpu) * 1000;
    const double same = median(sameCpu) * 1000;
    std::printf("| %s | %.1f | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f |\n",
                clip.name.c_str(), clip.megabitsPerSecond, threads, e, ref, ref > 0 ? e / ref : 0,
                same, same > 0 ? e / same : 0, paced.fps, paced.median * 1000, paced.p95 * 1000,
                paced.work * 1000);
    std::fflush(stdout);
  }

  if (!only.empty() || clips.empty()) return 0;
  const SlotResult slot = slotCosts(clips);
  std::printf("\nidle slot at %dx%d YUY2: %.2f %% of a core\n", kCameraWidth, kCameraHeight, slot.idlePercent);
  std::printf("resident memory of a slot (camera %dx%d YUY2, shared section included): idle %.1f MB",
              kCameraWidth, kCameraHeight, slot.idleMegabytes);
  for (size_t i = 0; i < slot.streamingMegabytes.size(); ++i)
    std::printf(", streaming %s %.1f MB", clips[i].name.c_str(), slot.streamingMegabytes[i]);
  std::printf("\n");
  std::printf("machine after the run: %s\n", machine().c_str());
  return 0;
}
