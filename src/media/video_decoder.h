#pragma once
// Decodes one phone's compressed video on its own worker thread. push() only copies the bytes
// into a free packet buffer, so the link thread never waits for decoding; each decoded picture
// is left in the FrameExchange and announced to the FrameSink from the worker.
//
// The queue is bounded by time: a webcam must stay live, so when decoding falls behind, whole
// pictures are dropped up to the next key frame (the camera keeps the last good picture
// meanwhile) rather than queued or decoded against a missing reference.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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
  // Queued pictures may span at most this much of the stream's time, and at most
  // kMaxQueuedPictures of them wait (for streams whose times cannot be trusted).
  static constexpr double kMaxQueueSeconds = 0.2;
  static constexpr uint32_t kMaxQueuedPictures = 8;
  // Packet buffers: the queue, the one being decoded and those frame threads still hold.
  static constexpr uint32_t kPacketBuffers = kMaxQueuedPictures + 4;

  // Null when the codec, the hardware device (HEVC) or the context cannot be set up.
  // The exchange must be valid(); both objects must outlive the decoder.
  static std::unique_ptr<VideoDecoder> create(FrameExchange& frameExchange, FrameSink& frameSink,
                                              bool hevc);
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
  // Decoding threads in use now (1 until the stream proves too heavy for one).
  int threads() const { return threads_.load(std::memory_order_relaxed); }
  // Pictures dropped by the queue bound so far.
  uint64_t droppedPictures() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    uint32_t buffer = 0;
    uint32_t length = 0;
    float timestamp = 0;
    bool key = false;
  };

  VideoDecoder(FrameExchange& frameExchange, FrameSink& frameSink);
  bool setUp(bool hevc);
  bool openContext(int threads);
  int freeBuffer() const;
  void run();
  void decodeOne(const Entry& entry);
  // True when a picture was handed to the sink.
  bool receiveOne(bool sendFailed, float packetTime, bool reportFailure = true);
  void drainHeldPictures();
  void considerThreads(double seconds, float timestamp);
  int sendPacket(float timestamp);
  bool mayAddThread() const;

  FrameSink& frameSink_;
  FrameExchange& frameExchange_;
  std::thread worker_;
  std::condition_variable wake_;
  const AVCodec* codec_ = nullptr;
  AVCodecContext* codecContext_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Allocated at their full size once; only the bytes a packet uses are ever touched. A buffer
  // is free when it is not queued and nothing but this array references it.
  AVBufferRef* buffers_[kPacketBuffers] = {};

  std::mutex queueLock_;  // guards everything down to the worker-only fields
  bool running_ = false;
  bool queued_[kPacketBuffers] = {};
  Entry entries_[kMaxQueuedPictures];
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  bool sawKey_ = false;
  bool dropping_ = false;

  // Worker only.
  int64_t sequence_ = 0;
  float times_[64] = {};  // stream time of each packet in flight, by sequence number
  double averageSeconds_ = 0;
  double interval_ = 1.0 / 30;
  float lastTimestamp_ = 0;
  int samples_ = 0;
  bool wantThreads_ = false;
  bool measuredKey_ = false;
  int64_t skipSequence_ = -1;

  std::atomic<int> threads_{1};
  std::atomic<uint64_t> dropped_{0};
  int codecId_ = 0;
  AVBufferRef* hwDevice_ = nullptr;
  AVFrame* scratch_ = nullptr;  // receives hardware pictures before their copy to memory
  int hwPixelFormat_ = -1;
};

}  // namespace engine
