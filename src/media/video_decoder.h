#pragma once
// Decodes one phone's compressed video on its own worker thread. push() only copies the bytes
// into a ring, so the link thread never waits for decoding; each decoded picture is left in
// the FrameExchange and announced to the FrameSink from the worker.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "media/frame_exchange.h"
#include "media/frame_sink.h"

struct AVCodecContext;
struct AVPacket;
struct AVBufferRef;
struct AVFrame;

namespace engine {

// Circular byte buffer of queued compressed video, allocated once.
struct PacketRing {
  static constexpr uint32_t kCapacity = 7000000;
  uint32_t readPos = 0;
  uint32_t writePos = 0;
  // Raised by push under the queue lock, lowered only by the worker; push reads it without
  // the lock, so it can only look smaller than it is.
  std::atomic<uint32_t> used{0};
  std::unique_ptr<uint8_t[]> data;
};

struct PacketEntry {
  uint32_t length = 0;
  float timestamp = 0;
};

// Queued entries, oldest first, in a fixed array: tiny packets cannot make it grow without end.
class PacketEntries {
 public:
  static constexpr uint32_t kCapacity = 65536;
  PacketEntries() : items_(new PacketEntry[kCapacity]) {}
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  void push(const PacketEntry& entry) {
    items_[(first_ + count_) % kCapacity] = entry;
    ++count_;
  }
  PacketEntry pop() {
    PacketEntry entry = items_[first_];
    first_ = (first_ + 1) % kCapacity;
    --count_;
    return entry;
  }

 private:
  std::unique_ptr<PacketEntry[]> items_;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
};

class VideoDecoder {
 public:
  static constexpr uint32_t kRingCapacity = PacketRing::kCapacity;
  static constexpr uint32_t kPayloadBytes = 7000064;

  // Null when the codec, the hardware device (HEVC) or the context cannot be set up.
  // The exchange must be valid(); both objects must outlive the decoder.
  static std::unique_ptr<VideoDecoder> create(FrameExchange& frameExchange, FrameSink& frameSink,
                                              bool hevc);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Queues one compressed picture; drops it (noting "sd.L<len>.F<free>", 153) when it does not
  // fit the free ring space.
  void push(float timestamp, const uint8_t* data, size_t length);

  // FFmpeg's codec identifier in use (AV_CODEC_ID_H264 or AV_CODEC_ID_HEVC).
  int codecId() const { return codecId_; }
  // The codec number sent in FormatChoice: 1 H.264, 2 HEVC.
  uint32_t wireCodec() const;
  bool hardware() const { return hwDevice_ != nullptr; }

 private:
  VideoDecoder(FrameExchange& frameExchange, FrameSink& frameSink);
  bool setUp(bool hevc);
  void run();
  bool takeEntry(PacketEntry& entry);
  bool copyOut(uint32_t length);
  void decodeOne(const PacketEntry& entry);

  FrameSink& frameSink_;
  FrameExchange& frameExchange_;
  std::thread worker_;
  std::condition_variable wake_;
  bool running_ = false;  // guarded by queueLock_
  AVCodecContext* codecContext_ = nullptr;
  AVPacket* packet_ = nullptr;
  PacketRing ring_;
  std::mutex queueLock_;
  PacketEntries entries_;
  int codecId_ = 0;
  AVBufferRef* hwDevice_ = nullptr;
  AVFrame* scratch_ = nullptr;  // receives hardware pictures before their copy to memory
  int hwPixelFormat_ = -1;
};

}  // namespace engine
