// What a user gets from a slot, measured in one run beside plain FFmpeg on the same streams.
// Clips are made here with libx264 as phones send them (high profile, no B-frames, one slice
// per picture, a key frame every second with the parameter sets in front) from a moving test
// pattern with fresh noise in every picture: 1080p30 at 10 Mb/s and 4K30 at 41 Mb/s.
//  - CPU per picture (all threads of the process) of the library's decoder and frame sink,
//    beside libavcodec plus one sws_scale to the camera (one thread and the library's thread
//    count) and, when installed, the ffmpeg program with one thread;
//  - packets pushed at 30 a second in real time: pictures delivered, pictures lost (the start
//    included) and the latency from a packet's arrival to its picture in the camera buffer,
//    beside the same for the reference with the library's thread count;
//  - the idle camera: the real pacing thread of 1 and of 4 slots over a real interval, beside
//    threads that keep the same pace and do nothing else;
//  - the resident memory of a whole host process with one 1080p slot streaming.
// Usage: media_bench [--check] [--rows LIST] [--seconds S] [--idle-seconds S]
//   LIST: any of 1080p,4k,4x1080p,idle,rss (default: all; --check: 1080p,idle).
//   --check: exit 1 when a bound is passed (1080p paced CPU per picture above 1.05 x the one-thread
//   reference, paced latency median above the reference's + 2 ms, a picture lost, an idle slot
//   above 0.5 % of a core). Run under taskset to give it fewer cores.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "common/platform/usable_cores.h"
#include "media/frame_exchange.h"
#include "media/video_decoder.h"
#include "media_video/fake_camera.h"
#include "output/camera_output.h"
#include "output/device_contract.h"
#include "output/fake_devices.h"
#include "output/frame_sink_output.h"
#include "output/idle_pacer.h"
#include "output/idle_picture.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCameraWidth = 1920;
constexpr int kCameraHeight = 1080;
constexpr double kInterval = 1.0 / 30;

double clockSeconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds() { return clockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }

double cpuSecondsOf(std::thread& t) {
  clockid_t clock;
  return pthread_getcpuclockid(t.native_handle(), &clock) == 0 ? clockSeconds(clock) : 0;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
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
  std::vector<std::vector<uint8_t>> packets;
  double megabitsPerSecond = 0;
};

// A moving test pattern in the manner of FFmpeg's testsrc2 (colour bars, a sliding gradient, a
// moving box) with fresh noise on every pixel of every picture, as a phone's sensor gives.
void drawPattern(AVFrame* f, int n, std::mt19937& random) {
  static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                     {106, 202, 222}, {81, 90, 240}, {41, 240, 110}, {16, 128, 128}};
  const int w = f->width, h = f->height;
  std::uniform_int_distribution<int> noise(-10, 10);
  const int boxX = (n * 13) % (w - w / 8), boxY = (n * 7) % (h - h / 8);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = f->data[0] + ptrdiff_t(y) * f->linesize[0];
    for (int x = 0; x < w; ++x) {
      int v;
      if (y < h / 2) v = bars[(x * 8 / w + n / 30) % 8][0];
      else v = 16 + ((x + 4 * n) * 219 / w) % 220;
      if (x >= boxX && x < boxX + w / 8 && y >= boxY && y < boxY + h / 8) v = 235 - v / 2;
      row[x] = uint8_t(std::clamp(v + noise(random), 16, 235));
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* row = f->data[p] + ptrdiff_t(y) * f->linesize[p];
      for (int x = 0; x < w / 2; ++x) {
        const int v = y < h / 4 ? bars[(x * 16 / w + n / 30) % 8][p] : 128 + ((x + y + 2 * n) % 64) - 32;
        row[x] = uint8_t(std::clamp(v + noise(random) / 2, 16, 240));
      }
    }
  }
}

Clip makeClip(const std::string& name, int width, int height, int bitRate, int count) {
  Clip clip{name, width, height, {}, 0};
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
  av_opt_set(c->priv_data, "profile", "high", 0);
  av_opt_set(c->priv_data, "x264-params",
             "repeat-headers=1:annexb=1:bframes=0:scenecut=0:keyint=30:min-keyint=30:slices=1:sliced-threads=0", 0);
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
    drawPattern(frame, i, random);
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

// ---- the library's decoder and frame sink ----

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

// Passes everything to the frame sink and notes when each picture is in the camera buffer.
class TimedSink final : public FrameSink {
 public:
  explicit TimedSink(FrameSinkOutput& output) : output_(output) {}
  void onPacket(float t) override { output_.onPacket(t); }
  void onFrame(bool noFrame, float t) override {
    output_.onFrame(noFrame, t);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(mutex_);
    if (!noFrame) {
      ++pictures_;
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

 private:
  FrameSinkOutput& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pictures_ = 0;
  std::vector<Clock::time_point> arrivals_;
  std::vector<double> latencies_;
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

std::unique_ptr<testing::FakeCamera> makeCamera() {
  auto camera = std::make_unique<testing::FakeCamera>(true);
  camera->setFormat({kCameraWidth, kCameraHeight, 30, 1});
  camera->clearBuffers();
  return camera;
}

struct RunResult {
  double cpuPerPicture = 0;  // seconds
  int pictures = 0;
  int threads = 1;
};

struct PacedResult {
  double median = 0, p95 = 0, fps = 0, cpuPerPicture = 0;
  int pushed = 0, pictures = 0, lost = 0, threads = 1;
};

PacedResult summarise(const std::vector<double>& latencies, int pushed, int pictures, double seconds) {
  PacedResult r;
  r.median = median(latencies);
  r.p95 = percentile(latencies, 0.95);
  r.pushed = pushed;
  r.pictures = pictures;
  r.lost = pushed - pictures;
  r.fps = double(pictures) / seconds;
  return r;
}

class PacedReference;
void pushReference(PacedReference* reference, int index);

// Packets pushed at 30 a second from the start of a stream into `slots` slots at once and, when
// given, into the reference at the same moments (so that both meet the same machine load).
std::vector<PacedResult> enginePaced(const Clip& clip, double seconds, int slots,
                                     PacedReference* reference = nullptr) {
  std::vector<std::unique_ptr<testing::FakeCamera>> cameras;
  std::vector<std::unique_ptr<EnginePipeline>> engines;
  for (int s = 0; s < slots; ++s) {
    cameras.push_back(makeCamera());
    engines.push_back(std::make_unique<EnginePipeline>(*cameras.back()));
    if (!engines.back()->decoder) return {};
  }
  const int total = int(seconds * 30);
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(i * kInterval)));
    const auto& p = clip.packets[size_t(i) % clip.packets.size()];
    for (auto& e : engines) {
      e->timed.arrived(size_t(i));
      e->decoder->push(float(i * kInterval), p.data(), p.size());
    }
    pushReference(reference, i);
  }
  std::vector<PacedResult> results;
  for (auto& e : engines) {
    e->timed.waitPictures(total - 1, 2.0);
    const int threads = e->decoder->threads();
    e->decoder.reset();  // what frame threads hold comes out
    results.push_back(summarise(e->timed.latencies(), total, e->timed.pictures(), seconds));
    results.back().threads = threads;
  }
  return results;
}

// ---- plain FFmpeg ----

struct Reference {
  explicit Reference(int threads) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context = avcodec_alloc_context3(codec);
    context->thread_count = threads;
    context->thread_type = threads > 1 ? FF_THREAD_FRAME : FF_THREAD_SLICE;
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
  }
  ~Reference() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  // Decodes one packet; returns the pts of each picture converted to the camera.
  template <typename F>
  void decode(const std::vector<uint8_t>& bytes, int64_t pts, F&& converted) {
    av_new_packet(packet, int(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->pts = pts;
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    receive(converted);
  }
  // What frame threads still hold comes out, as it does when the library's decoder ends.
  template <typename F>
  void drain(F&& converted) {
    avcodec_send_packet(context, nullptr);
    receive(converted);
  }
  template <typename F>
  void receive(F&& converted) {
    while (avcodec_receive_frame(context, frame) == 0) {
      scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                    kCameraWidth, kCameraHeight, AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR,
                                    nullptr, nullptr, nullptr);
      // Into one camera buffer and then the other, as a camera's two buffers are written.
      uint8_t* planes[4] = {out[next].data()};
      next ^= 1;
      int strides[4] = {kCameraWidth * 2};
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
      converted(frame->pts);
      av_frame_unref(frame);
    }
  }
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  std::vector<uint8_t> out[2] = {std::vector<uint8_t>(size_t(kCameraWidth) * kCameraHeight * 2),
                                 std::vector<uint8_t>(size_t(kCameraWidth) * kCameraHeight * 2)};
  int next = 0;
};

// cpu: what the process (several threads) or only the calling thread (one thread) used.
RunResult referenceThroughput(const Clip& clip, int loops, int threads) {
  Reference ref(threads);
  if (ref.context == nullptr) return {};
  int pictures = 0;
  const auto cpu = threads == 1 ? threadCpuSeconds : [] { return processCpuSeconds(); };
  const double cpu0 = cpu();
  for (int i = 0; i < int(clip.packets.size()) * loops; ++i)
    ref.decode(clip.packets[size_t(i) % clip.packets.size()], i, [&](int64_t) { ++pictures; });
  const double used = cpu() - cpu0;
  return {pictures > 0 ? used / pictures : 0, pictures, threads};
}

// The library and the one-thread reference take turns, a picture each, so that both meet the
// machine at the same moments of the run. A clip the library decodes on one thread has both on
// one core: run at once, or each on a core of its own, the two would differ by what their cores
// are doing (on a shared machine one core may be a fifth slower than the next for seconds), not
// by their work. The library's CPU is all of the process's but this thread's, and of this
// thread's the time in push (what a host's network thread spends on the library); the rest of
// this thread's is the reference's turns and the benchmark's own waiting for each picture.
void inTurns(const Clip& clip, int loops, RunResult& library, RunResult& reference) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool oneCore = int64_t(clip.width) * clip.height <= VideoDecoder::kOneThreadPixels &&
                       sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  if (oneCore) {
    // Before the pipeline is made, so that the decoder's thread starts on it too.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(0, sched_getcpu()), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  {
    auto camera = makeCamera();
    EnginePipeline engine(*camera);
    Reference ref(1);
    if (engine.decoder && ref.context != nullptr) {
      const int total = int(clip.packets.size()) * loops;
      double pushing = 0, referenceCpu = 0;
      int pushed = 0, referencePictures = 0;
      const double process0 = processCpuSeconds(), thread0 = threadCpuSeconds();
      for (int i = 0; i < total; ++i) {
        const auto& p = clip.packets[size_t(i) % clip.packets.size()];
        const uint64_t dropped = engine.decoder->droppedPictures();
        double cpu0 = threadCpuSeconds();
        engine.decoder->push(float(i * kInterval), p.data(), p.size());
        pushing += threadCpuSeconds() - cpu0;
        // Frame threads give a picture out threads - 1 packets later. A packet the queue bound
        // dropped gives none; only the pictures decoded count.
        if (engine.decoder->droppedPictures() == dropped) ++pushed;
        engine.timed.waitPictures(pushed - (engine.decoder->threads() - 1), 2.0);
        cpu0 = threadCpuSeconds();
        ref.decode(p, i, [&](int64_t) { ++referencePictures; });
        referenceCpu += threadCpuSeconds() - cpu0;
      }
      engine.timed.waitPictures(pushed - 2, 2.0);
      const double libraryCpu = processCpuSeconds() - process0 - (threadCpuSeconds() - thread0) + pushing;
      const int pictures = engine.timed.pictures();
      library = {pictures > 0 ? libraryCpu / pictures : 0, pictures, engine.decoder->threads()};
      reference = {referencePictures > 0 ? referenceCpu / referencePictures : 0, referencePictures, 1};
    }
  }
  if (oneCore) sched_setaffinity(0, sizeof allowed, &allowed);
}

// The reference on a thread of its own, fed packets as they arrive, as the library's worker is.
// Its CPU is this thread's: with frame threads, the caller measures the process instead.
class PacedReference {
 public:
  PacedReference(const Clip& clip, int total, int threads)
      : clip_(clip), total_(total), arrivals_(static_cast<size_t>(total)), worker_([this, threads] { run(threads); }) {}
  void push(int index) {
    std::lock_guard<std::mutex> guard(mutex_);
    arrivals_[size_t(index)] = Clock::now();
    queue_.push_back(index);
    wake_.notify_all();
  }
  PacedResult finish(double seconds) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
      wake_.notify_all();
    }
    worker_.join();
    PacedResult r = summarise(latencies_, total_, pictures_, seconds);
    r.cpuPerPicture = pictures_ > 0 ? cpu_ / pictures_ : 0;
    return r;
  }

 private:
  void run(int threads) {
    Reference ref(threads);
    const auto delivered = [&](int64_t pts) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++pictures_;
      if (pts >= 0 && pts < total_)
        latencies_.push_back(std::chrono::duration<double>(Clock::now() - arrivals_[size_t(pts)]).count());
    };
    const double cpu0 = threadCpuSeconds();
    for (;;) {
      int index;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        wake_.wait(guard, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) break;
        index = queue_.front();
        queue_.pop_front();
      }
      ref.decode(clip_.packets[size_t(index) % clip_.packets.size()], index, delivered);
    }
    ref.drain(delivered);
    cpu_ = threadCpuSeconds() - cpu0;
  }
  const Clip& clip_;
  const int total_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> queue_;
  bool done_ = false;
  std::vector<Clock::time_point> arrivals_;
  std::vector<double> latencies_;
  int pictures_ = 0;
  double cpu_ = 0;
  std::thread worker_;
};

void pushReference(PacedReference* reference, int index) {
  if (reference != nullptr) reference->push(index);
}

// The ffmpeg program decoding the clip three times over and converting to YUY2, one thread:
// CPU of the child per picture, or 0 when ffmpeg cannot be run.
double ffmpegCpuPerPicture(const Clip& clip) {
  char path[] = "/tmp/media-bench-clip-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  for (int loop = 0; loop < 3; ++loop)
    for (const auto& p : clip.packets)
      if (write(fd, p.data(), p.size()) != ssize_t(p.size())) break;
  close(fd);
  const double before = childrenCpuSeconds();
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-threads", "1", "-f", "h264", "-i", path, "-vf", "format=yuyv422",
           "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  std::remove(path);
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return (childrenCpuSeconds() - before) / double(3 * clip.packets.size());
}

// ---- slots on the section path ----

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

// The camera side of a slot: its microphone and its section, read by an application.
struct CameraSide {
  explicit CameraSide(int slot) {
    ok = microphone.start(slot) && section.open(kSlotNames[size_t(slot)].section, kSectionBytes);
    if (!ok) return;
    FrameSectionView view(section.data());
    view.setVersion(kSectionVersion);
    view.setRequested(kCameraWidth, kCameraHeight, 30.0f, 1);
    view.setConsumerState(kConsumerStreaming);
  }
  test::FakeMicrophone microphone;
  SharedSection section;
  bool ok = false;
};

// The camera side of `slots` slots in a process of its own, as the device daemon's is: says
// "ready" (or "failed") on standard output and keeps them until standard input ends.
int cameraSideChild(int slots) {
  std::vector<std::unique_ptr<CameraSide>> sides;
  for (int s = 0; s < slots; ++s) sides.push_back(std::make_unique<CameraSide>(s));
  const bool ok = std::all_of(sides.begin(), sides.end(), [](const auto& side) { return side->ok; });
  std::printf("%s\n", ok ? "ready" : "failed");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return ok ? 0 : 1;
}

struct IdleFigures {
  double slots = -1;  // % of a core: the process less the bare threads
  double bare = -1;   // the same for as many threads that only keep the pace
};

// Idle slots with their real pacing threads over `seconds`, this process only (the camera side
// runs in a child, as the daemon is a process of its own). Beside them, at the same time, as
// many threads that keep the same pace and do nothing else: what waking that often costs on
// this machine, which no idle picture can go below.
IdleFigures idlePercent(int slots, double seconds, const char* self) {
  SlotWorld world;
  clearDevicePaths();
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0) return {};
  if (pipe(fromChild) != 0) return {};
  const std::string count = std::to_string(slots);
  const pid_t child = fork();
  if (child == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl(self, self, "--camera-side", count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  char said[16] = {};
  const ssize_t got = child > 0 ? read(fromChild[0], said, sizeof said - 1) : -1;
  close(fromChild[0]);
  struct Side {
    int input;
    pid_t pid;
    ~Side() {
      close(input);
      int status = 0;
      if (pid > 0) waitpid(pid, &status, 0);
    }
  } side{toChild[1], child};
  if (got <= 0 || std::strncmp(said, "ready", 5) != 0) return {};
  std::vector<std::unique_ptr<CameraOutput>> outputs;
  for (int s = 0; s < slots; ++s) {
    outputs.push_back(std::make_unique<CameraOutput>(s, nullptr, IdlePicture::create()));
    if (outputs.back()->setUp() != 0) return {};
  }
  // The pacing loop's sleeps, from a pacer of their own shared as the slots share theirs.
  IdlePacer barePacer;
  std::atomic<bool> pacing{true};
  std::vector<std::thread> bare;
  for (int s = 0; s < slots; ++s)
    bare.emplace_back([&] {
      while (pacing.load()) barePacer.pace(CameraOutput::kPumpPauseMs);
    });
  const auto bareCpu = [&] {
    double sum = 0;
    for (auto& t : bare) sum += cpuSecondsOf(t);
    return sum;
  };
  // The slots share the pace of about 18 idle pictures a second: time for every slot's first
  // cycle of 17 pictures (each drawn and converted in full once), then the steady cost.
  std::this_thread::sleep_for(std::chrono::duration<double>(2.0 + 1.5 * slots));
  const double cpu0 = processCpuSeconds(), bare0 = bareCpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = processCpuSeconds() - cpu0, bareUsed = bareCpu() - bare0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  pacing = false;
  for (auto& t : bare) t.join();
  for (auto& o : outputs) o->tearDown();
  return {(cpu - bareUsed) / wall * 100, bareUsed / wall * 100};
}

// A host process with one slot: its camera output on the section path and a 1080p stream
// pushed at 30 a second for `seconds` (read from a file as it would come from the network).
// Runs in a child made for it; prints its resident megabytes.
int rssChild(const char* clipFile, double seconds) {
  std::ifstream in(clipFile, std::ios::binary);
  std::vector<uint32_t> lengths;
  uint32_t length = 0;
  std::vector<std::streamoff> offsets;
  while (in.read(reinterpret_cast<char*>(&length), 4)) {
    offsets.push_back(in.tellg());
    lengths.push_back(length);
    in.seekg(length, std::ios::cur);
  }
  in.clear();
  if (lengths.empty()) return 1;
  clearDevicePaths();
  auto camera = std::make_unique<CameraOutput>(0, nullptr, IdlePicture::create());
  if (camera->setUp() != 0) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle first, as a host starts
  camera->setStreaming(true);
  FrameExchange exchange;
  CameraContext context(*camera);
  FrameSinkOutput output(exchange, context);
  TimedSink timed(output);
  auto decoder = VideoDecoder::create(exchange, timed, false);
  if (!decoder) return 1;
  std::vector<uint8_t> packet(VideoDecoder::kMaxPacketBytes);
  const int total = int(seconds * 30);
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(i * kInterval)));
    const size_t k = size_t(i) % lengths.size();
    in.seekg(offsets[k]);
    in.read(reinterpret_cast<char*>(packet.data()), lengths[k]);
    decoder->push(float(i * kInterval), packet.data(), lengths[k]);
  }
  timed.waitPictures(total - 2, 2.0);
  std::printf("%.1f\n", residentMegabytes());
  std::fflush(stdout);
  decoder.reset();
  camera->tearDown();
  return 0;
}

double residentWithOneSlot(const Clip& clip, const char* self, double seconds) {
  SlotWorld world;
  CameraSide side(0);  // in this process, as the device daemon's is in its own
  if (!side.ok) return -1;
  char path[] = "/tmp/media-bench-rss-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  for (const auto& p : clip.packets) {
    const auto n = uint32_t(p.size());
    if (write(fd, &n, 4) != 4 || write(fd, p.data(), n) != ssize_t(n)) break;
  }
  close(fd);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const std::string secondsText = std::to_string(seconds);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    execl(self, self, "--rss-child", path, secondsText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  char text[64] = {};
  ssize_t got = read(pipeFds[0], text, sizeof text - 1);
  close(pipeFds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  std::remove(path);
  return got > 0 ? std::atof(text) : -1;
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
  std::snprintf(text, sizeof text, "%s, %d usable cores of %u, load average %.1f", model.c_str(), usableCores(),
                std::thread::hardware_concurrency(), load[0]);
  return text;
}

bool wanted(const std::string& rows, const char* row) {
  return ("," + rows + ",").find("," + std::string(row) + ",") != std::string::npos;
}

struct Checks {
  bool failed = false;
  void bound(bool ok, const char* what, double value, double limit) {
    std::printf("check %-48s %8.3f (bound %.3f) %s\n", what, value, limit, ok ? "ok" : "FAILED");
    if (!ok) failed = true;
  }
};

// One clip's row: CPU beside the references, paced beside the reference with the library's
// thread count (one thread cannot keep pace with 4K, and its latency would say nothing).
void clipRow(const Clip& clip, int repeats, double seconds, bool check, Checks& checks) {
  if (clip.packets.empty()) {
    std::printf("| %s | no encoder |\n", clip.name.c_str());
    return;
  }
  std::vector<double> engineCpu, oneCpu, oneRatio, sameCpu;
  int threads = 1;
  for (int i = 0; i < repeats; ++i) {
    RunResult run, one;
    inTurns(clip, 3, run, one);
    threads = run.threads;
    engineCpu.push_back(run.cpuPerPicture);
    oneCpu.push_back(one.cpuPerPicture);
    // The two of one run met the same core at the same moments: their ratio is what is compared.
    oneRatio.push_back(one.cpuPerPicture > 0 ? run.cpuPerPicture / one.cpuPerPicture : 0);
    sameCpu.push_back(threads > 1 ? referenceThroughput(clip, 3, threads).cpuPerPicture : oneCpu.back());
  }
  const double ffmpeg = check ? 0 : ffmpegCpuPerPicture(clip);
  // With cores to spare both run at once and meet the same load; on a few cores the library's
  // threads and the reference's would take turns on them, each spoiling the other's caches, so
  // they run one after the other. So do frame threads, whose CPU only the process's clock shows.
  // Each paced figure is the median of `repeats` runs (lost: the most).
  const bool together = threads == 1 && usableCores() >= 4;
  std::vector<double> pacedCpu, refCpu, ratio, fps, latency, latency95, refLatency, refLatency95, overReference;
  int lost = 0;
  for (int r = 0; r < repeats; ++r) {
    const double cpu0 = processCpuSeconds(), feeder0 = threadCpuSeconds();
    PacedResult paced, ref;
    if (together) {
      PacedReference reference(clip, int(seconds * 30), threads);
      paced = enginePaced(clip, seconds, 1, &reference).at(0);
      ref = reference.finish(seconds);
    } else {
      paced = enginePaced(clip, seconds, 1).at(0);
    }
    // The library's share: the process's CPU less the reference thread's and the feeding
    // thread's (which stands for the network and feeds both).
    const double feeder = threadCpuSeconds() - feeder0;
    if (paced.pictures > 0)
      paced.cpuPerPicture =
          (processCpuSeconds() - cpu0 - feeder - ref.cpuPerPicture * ref.pictures) / paced.pictures;
    if (!together) {
      const double cpu1 = processCpuSeconds(), feeder1 = threadCpuSeconds();
      PacedReference reference(clip, int(seconds * 30), threads);
      const auto start = Clock::now();
      for (int i = 0; i < int(seconds * 30); ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(i * kInterval)));
        reference.push(i);
      }
      ref = reference.finish(seconds);
      if (ref.pictures > 0)
        ref.cpuPerPicture = (processCpuSeconds() - cpu1 - (threadCpuSeconds() - feeder1)) / ref.pictures;
    }
    pacedCpu.push_back(paced.cpuPerPicture * 1000);
    refCpu.push_back(ref.cpuPerPicture * 1000);
    ratio.push_back(ref.cpuPerPicture > 0 ? paced.cpuPerPicture / ref.cpuPerPicture : 0);
    fps.push_back(paced.fps);
    latency.push_back(paced.median * 1000);
    latency95.push_back(paced.p95 * 1000);
    refLatency.push_back(ref.median * 1000);
    refLatency95.push_back(ref.p95 * 1000);
    overReference.push_back((paced.median - ref.median) * 1000);
    lost = std::max(lost, paced.lost);
  }
  const double e = median(engineCpu) * 1000, one = median(oneCpu) * 1000, same = median(sameCpu) * 1000;
  char program[64] = "-";
  if (ffmpeg > 0) std::snprintf(program, sizeof program, "%.2f (%.2f)", ffmpeg * 1000, e / (ffmpeg * 1000));
  const double pe = median(pacedCpu), pr = median(refCpu), pacedRatio = median(ratio);
  std::printf("| %s | %.1f | %d | %.2f | %.2f (%.2f) | %.2f (%.2f) | %s | %.2f | %.2f (%.2f) | %.1f | %d | %.1f / %.1f "
              "| %.1f / %.1f |\n",
              clip.name.c_str(), clip.megabitsPerSecond, threads, e, one, median(oneRatio), same,
              threads == 1 ? median(oneRatio) : same > 0 ? e / same : 0, program, pe, pr, pacedRatio, median(fps),
              lost, median(latency), median(latency95), median(refLatency), median(refLatency95));
  std::fflush(stdout);
  if (check) {
    // CPU is judged on the turns, where both meet the same core: paced, the two run at once on
    // cores of their own, and what those cores are doing moves the ratio by several per cent.
    checks.bound(median(oneRatio) <= 1.05, "CPU per picture / one-thread reference", median(oneRatio), 1.05);
    checks.bound(median(overReference) <= 2.0, "paced latency median - reference (ms)", median(overReference), 2.0);
    checks.bound(lost == 0, "pictures lost (start included)", lost, 0);
  }
}

}  // namespace
}  // namespace engine

int main(int argc, char** argv) {
  using namespace engine;
  av_log_set_level(AV_LOG_ERROR);
  if (argc == 4 && std::strcmp(argv[1], "--rss-child") == 0) return rssChild(argv[2], std::atof(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--camera-side") == 0) return cameraSideChild(std::atoi(argv[2]));
  bool check = false;
  std::string rows;
  double seconds = 6, idleSeconds = 10;
  int repeats = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") check = true;
    else if (a == "--rows" && i + 1 < argc) rows = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::max(1.0, std::atof(argv[++i]));
    else if (a == "--idle-seconds" && i + 1 < argc) idleSeconds = std::max(1.0, std::atof(argv[++i]));
    else if (a == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: media_bench [--check] [--rows 1080p,4k,4x1080p,idle,rss] [--seconds S] "
                           "[--idle-seconds S] [--repeats N]\n");
      return 2;
    }
  }
  if (rows.empty()) rows = check ? "1080p,idle" : "1080p,4k,4x1080p,idle,rss";
  std::printf("machine: %s\n", machine().c_str());
  std::fflush(stdout);
  Checks checks;
  Clip hd, uhd;
  if (wanted(rows, "1080p") || wanted(rows, "4x1080p") || wanted(rows, "rss"))
    hd = makeClip("1080p30 10 Mb/s", 1920, 1080, 10'000'000, 90);
  if (wanted(rows, "4k")) uhd = makeClip("4K30 41 Mb/s", 3840, 2160, 41'000'000, 90);

  if (wanted(rows, "1080p") || wanted(rows, "4k")) {
    std::printf("\nto a %dx%d YUY2 camera; CPU ms per picture (all threads, median of %d; the library over each "
                "reference in brackets; unpaced, the library and one thread of libavcodec take turns a picture "
                "each, on one core when the library decodes on one thread); paced %.0f s at 30 fps from the "
                "stream's start (median of as many runs; lost: the most)\n",
                kCameraWidth, kCameraHeight, repeats, seconds);
    std::printf("| clip | Mb/s | threads | library | libavcodec 1 thread | libavcodec same threads | ffmpeg -threads 1 "
                "| paced: library | libavcodec same threads | fps | lost | latency median / p95 ms | reference same "
                "threads median / p95 ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    if (wanted(rows, "1080p")) clipRow(hd, repeats, seconds, check, checks);
    if (wanted(rows, "4k")) clipRow(uhd, repeats, seconds, false, checks);
  }
  if (wanted(rows, "4x1080p") && !hd.packets.empty()) {
    const std::vector<PacedResult> four = enginePaced(hd, seconds, 4);
    std::printf("\n4 slots of 1080p30 at once, %.0f s from the start:", seconds);
    for (size_t i = 0; i < four.size(); ++i)
      std::printf(" slot %zu: %.1f fps, %d lost, %d thread(s), latency median %.1f ms;", i, four[i].fps,
                  four[i].lost, four[i].threads, four[i].median * 1000);
    std::printf("\n");
  }
  if (wanted(rows, "idle")) {
    const IdleFigures one = idlePercent(1, idleSeconds, argv[0]);
    std::printf("\nidle camera %dx%d YUY2 in use, pacing thread over %.0f s, %% of a core (beside it: a thread "
                "keeping the same pace with nothing to do): 1 slot %.3f (%.3f)",
                kCameraWidth, kCameraHeight, idleSeconds, one.slots, one.bare);
    if (!check) {
      const IdleFigures four = idlePercent(4, idleSeconds, argv[0]);
      std::printf(", 4 slots %.3f (%.3f)", four.slots, four.bare);
    }
    std::printf("\n");
    if (check) checks.bound(one.slots >= 0 && one.slots <= 0.5, "idle slot, % of a core", one.slots, 0.5);
  }
  if (wanted(rows, "rss") && !hd.packets.empty()) {
    std::printf("resident memory of a host process with one 1080p slot streaming to a %dx%d YUY2 camera: %.1f MB\n",
                kCameraWidth, kCameraHeight, residentWithOneSlot(hd, argv[0], seconds));
  }
  std::printf("machine after the run: %s\n", machine().c_str());
  return checks.failed ? 1 : 0;
}
