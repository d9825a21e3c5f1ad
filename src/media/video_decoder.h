#pragma once
// Decodes one phone's compressed video on its own worker thread. push() only copies the bytes
// into a free packet buffer, so the link thread never waits for decoding; each decoded picture
// is left in the FrameExchange and announced to the FrameSink from the worker.
//
// The queue is bounded by wall-clock time: a webcam must stay live, so when the decoder is
// really behind (the oldest queued picture has waited longer than the bound), whole pictures
// are dropped up to the next key frame (the camera keeps the last good picture meanwhile)
// rather than queued or decoded against a missing reference. A burst after a network stall
// waits only as long as its decoding takes, so it is decoded whole.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "media/frame_exchange.h"
#include "media/frame_sink.h"

struct AVCodec;
struct AVCodecContext;
struct AVPacket;
struct AVBufferRef;
struct AVFrame;

namespace engine {

// True when an Annex B access unit holds a picture a decoder can start from (an IDR/IRAP
// picture or the parameter sets sent in front of one).
bool startsDecodableStream(const uint8_t* data, size_t length, bool hevc);

class VideoDecoder {
 public:
  // Largest compressed picture accepted.
  static constexpr uint32_t kMaxPacketBytes = 7000000;
  static constexpr uint32_t kPayloadBytes = 7000064;
  // The oldest queued picture may have waited this long; kSwitchQueueSeconds from the start of
  // the stream until its need for threads is judged, while a move to more threads is due at
  // the next key frame, and after it until the queue has run empty (at most kCatchUpSeconds).
  // At most kMaxQueuedPictures wait in any case.
  static constexpr double kMaxQueueSeconds = 0.2;
  static constexpr double kSwitchQueueSeconds = 1.0;
  static constexpr double kCatchUpSeconds = 5.0;
  static constexpr uint32_t kMaxQueuedPictures = 32;
  // Frame threads a decoder may grow to, each adding a picture of delay.
  static constexpr int kMaxThreads = 3;
  // A stream of larger pictures starts on two threads (when the cores allow).
  static constexpr int64_t kOneThreadPixels = 1920 * 1088;
  // Packet buffers: the queue, the one being decoded and those frame threads still hold.
  static constexpr uint32_t kPacketBuffers = kMaxQueuedPictures + 4;

  // Null when the codec, the hardware device (HEVC) or the context cannot be set up.
  // The exchange must be valid(); both objects must outlive the decoder. clock: what queue
  // waits and decoding times are measured by (null: monotonicSeconds); must outlive it too.
  static std::unique_ptr<VideoDecoder> create(FrameExchange& frameExchange, FrameSink& frameSink,
                                              bool hevc, PacingClock* clock = nullptr);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Queues one compressed picture. A packet larger than kMaxPacketBytes is dropped (noted as
  // "sd.L<len>.F<max>", 153); when the queue is at its bound the packet and every later one up
  // to the next key frame are dropped (noted once per run of drops as "sd.Q<len>", 153).
  void push(float timestamp, const uint8_t* data, size_t length);

  // FFmpeg's codec identifier in use (AV_CODEC_ID_H264 or AV_CODEC_ID_HEVC).
  int codecId() const { return codecId_; }
  // The codec number sent in FormatChoice: 1 H.264, 2 HEVC.
  uint32_t wireCodec() const;
  bool hardware() const { return hwDevice_ != nullptr; }
  // Decoding threads the codec runs with now (1, or 2 for pictures larger than 1080p, until the
  // stream's steady pictures prove too heavy for them).
  int threads() const { return threads_.load(std::memory_order_relaxed); }
  // Pictures dropped by the queue bound so far.
  uint64_t droppedPictures() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    uint32_t buffer = 0;
    uint32_t length = 0;
    float timestamp = 0;
    bool key = false;
    double arrival = 0;
  };

  VideoDecoder(FrameExchange& frameExchange, FrameSink& frameSink, PacingClock* clock);
  double now() const { return clock_ != nullptr ? clock_->now() : monotonicSeconds(); }
  // Under queueLock_: whether the decoder is too far behind to queue a picture arriving now.
  bool behind(double arrival) const;
  // Under queueLock_: a free buffer that holds `bytes`, grown if need be; -1 when none.
  int bufferFor(uint32_t bytes);
  bool setUp(bool hevc);
  bool openContext(int threads);
  int freeBuffer() const;
  void run();
  // backlog: more packets were waiting when this one was taken.
  void decodeOne(const Entry& entry, bool backlog);
  // True when a picture was handed to the sink.
  bool receiveOne(bool sendFailed, float packetTime, bool reportFailure = true);
  void drainHeldPictures();
  void considerThreads(double seconds, float timestamp, bool key, bool backlog);
  void chooseStartThreads(const Entry& entry);
  int sendPacket(float timestamp);
  // Threads the stream may move to (more than now), or 0 when none can be added.
  int threadsToAdd() const;

  FrameSink& frameSink_;
  FrameExchange& frameExchange_;
  PacingClock* const clock_;
  std::thread worker_;
  std::condition_variable wake_;
  const AVCodec* codec_ = nullptr;
  AVCodecContext* codecContext_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Each grows (doubling) to the largest packet it has held, so a steady stream allocates
  // nothing. A buffer is free when it is not queued and nothing but this array references it.
  AVBufferRef* buffers_[kPacketBuffers] = {};
  size_t capacity_[kPacketBuffers] = {};

  std::mutex queueLock_;  // guards everything down to the worker-only fields
  bool running_ = false;
  bool queued_[kPacketBuffers] = {};
  Entry entries_[kMaxQueuedPictures];
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  bool sawKey_ = false;
  bool dropping_ = false;
  std::atomic<int> switchTo_{0};  // set by the worker: this many threads at the next key frame
  std::atomic<double> catchUpUntil_{0};  // after a move: the backlog it left is worked off
  std::atomic<bool> judged_{false};  // the steady pictures have shown whether one thread keeps pace

  // Worker only.
  int64_t sequence_ = 0;
  float times_[64] = {};  // stream time of each packet in flight, by sequence number
  double averageLoad_ = 0;  // of the steady pictures: their time over what keeps pace
  double interval_ = 1.0 / 30;
  float lastTimestamp_ = 0;
  int samples_ = 0;
  int sinceKey_ = 0;  // packets since the last key frame
  bool startChosen_ = false;  // the first key frame's size has chosen the threads to start with
  uint64_t droppedBefore_ = 0;  // pictures dropped before the codec took its thread count

  std::atomic<int> threads_{1};
  std::atomic<uint64_t> dropped_{0};
  int codecId_ = 0;
  AVBufferRef* hwDevice_ = nullptr;
  AVFrame* scratch_ = nullptr;  // receives hardware pictures before their copy to memory
  int hwPixelFormat_ = -1;
};

}  // namespace engine
