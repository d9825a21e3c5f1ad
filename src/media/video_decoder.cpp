#include "media/video_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "common/clock.h"
#include "common/platform/usable_cores.h"
#include "link/error_record.h"

namespace engine {

namespace {

// Decoded pictures of this device type are copied back to memory for the frame sink.
constexpr AVHWDeviceType kHardwareDevice = AV_HWDEVICE_TYPE_VAAPI;

// Decoding threads of all decoders of the process, so that slots together never ask for more
// threads than there are cores.
std::atomic<int> gDecodeThreads{0};

// A packet buffer starts at this size and doubles up to the largest packet it is given.
constexpr size_t kFirstBufferBytes = 256 * 1024;

AVPixelFormat chooseFormat(AVCodecContext* context, const AVPixelFormat* offered) {
  if (offered == nullptr || offered[0] == AV_PIX_FMT_NONE) return AV_PIX_FMT_NONE;
  const auto preferred = AVPixelFormat(reinterpret_cast<intptr_t>(context->opaque));
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == preferred) return *f;
  }
  return offered[0];
}

bool isHardwareFormat(int format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(format));
  return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

void noteSendResult(int result) {
  if (result == 0 || result == AVERROR_INVALIDDATA) return;
  int code = 212;
  if (result == AVERROR(EAGAIN)) code = 202;
  else if (result == AVERROR_EOF) code = 204;
  else if (result == AVERROR(EINVAL)) code = 206;
  else if (result == AVERROR(ENOMEM)) code = 208;
  writeErrorRecord("sd", code);
}

void noteReceiveResult(int result) {
  if (result == AVERROR(EAGAIN)) return;
  int code = 232;
  if (result == AVERROR_EOF) code = 228;
  else if (result == AVERROR(EINVAL)) code = 230;
  writeErrorRecord("sd", code);
}

}  // namespace

bool startsDecodableStream(const uint8_t* data, size_t length, bool hevc) {
  // Every NAL unit follows a 00 00 01 start code (a four-byte code ends the same way), and is
  // followed by its header byte. The whole packet is looked through, but memchr goes from one
  // 01 byte to the next: about a third of the time of testing every byte, on the pushing thread.
  if (data == nullptr || length < 4) return false;
  const uint8_t* const end = data + length;
  for (const uint8_t* p = data + 2; p < end - 1; ++p) {
    p = static_cast<const uint8_t*>(std::memchr(p, 1, size_t(end - 1 - p)));
    if (p == nullptr) return false;
    if (p[-1] != 0 || p[-2] != 0) continue;
    const uint8_t header = p[1];
    if (hevc) {
      const int type = (header >> 1) & 0x3F;
      if ((type >= 16 && type <= 21) || (type >= 32 && type <= 34)) return true;
    } else {
      const int type = header & 0x1F;
      if (type == 5 || type == 7) return true;
    }
  }
  return false;
}

VideoDecoder::VideoDecoder(FrameExchange& frameExchange, FrameSink& frameSink, PacingClock* clock)
    : frameSink_(frameSink), frameExchange_(frameExchange), clock_(clock) {}

std::unique_ptr<VideoDecoder> VideoDecoder::create(FrameExchange& frameExchange,
                                                   FrameSink& frameSink, bool hevc, PacingClock* clock) {
  if (!frameExchange.valid()) return nullptr;
  std::unique_ptr<VideoDecoder> decoder(new VideoDecoder(frameExchange, frameSink, clock));
  if (!decoder->setUp(hevc)) return nullptr;
  {
    std::lock_guard<std::mutex> guard(decoder->queueLock_);
    decoder->running_ = true;
  }
  decoder->worker_ = std::thread([d = decoder.get()] { d->run(); });
  return decoder;
}

bool VideoDecoder::setUp(bool hevc) {
  for (size_t i = 0; i < kPacketBuffers; ++i) {
    buffers_[i] = av_buffer_alloc(kFirstBufferBytes);
    if (buffers_[i] == nullptr) return false;
    capacity_[i] = kFirstBufferBytes;
  }
  codecId_ = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  codec_ = avcodec_find_decoder(AVCodecID(codecId_));
  if (codec_ == nullptr) return false;

  if (hevc) {
    const AVCodecHWConfig* found = nullptr;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(codec_, i);
      if (config == nullptr) break;
      if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 &&
          config->device_type == kHardwareDevice) {
        found = config;
        break;
      }
    }
    if (found == nullptr) {
      writeErrorRecord("sd", 34);
      return false;
    }
    if (found->pix_fmt == AV_PIX_FMT_NONE) return false;
    hwPixelFormat_ = found->pix_fmt;
    if (av_hwdevice_ctx_create(&hwDevice_, kHardwareDevice, nullptr, nullptr, 0) < 0) {
      hwDevice_ = nullptr;
      return false;
    }
  }

  packet_ = av_packet_alloc();
  scratch_ = av_frame_alloc();
  if (packet_ == nullptr || scratch_ == nullptr) return false;
  return openContext(1);
}

// One thread decodes a picture at a time with no added delay; frame threads add a picture of
// delay per extra thread, so they are only used once one thread cannot keep pace.
bool VideoDecoder::openContext(int threads) {
  if (codecContext_ != nullptr) {
    avcodec_free_context(&codecContext_);
    gDecodeThreads.fetch_sub(threads_.load());
  }
  codecContext_ = avcodec_alloc_context3(codec_);
  if (codecContext_ == nullptr) return false;
  codecContext_->thread_count = threads;
  codecContext_->thread_type = threads > 1 ? FF_THREAD_FRAME : FF_THREAD_SLICE;
  av_opt_set_int(codecContext_, "refcounted_frames", 1, 0);
  if (hwDevice_ != nullptr) {
    codecContext_->opaque = reinterpret_cast<void*>(intptr_t(hwPixelFormat_));
    codecContext_->get_format = chooseFormat;
    codecContext_->hwaccel_flags = AV_HWACCEL_FLAG_IGNORE_LEVEL;
    codecContext_->hw_device_ctx = av_buffer_ref(hwDevice_);
  }
  if ((hwDevice_ != nullptr && codecContext_->hw_device_ctx == nullptr) ||
      avcodec_open2(codecContext_, codec_, nullptr) < 0) {
    avcodec_free_context(&codecContext_);
    return false;
  }
  // What the codec really runs with: frame threads only when it took them.
  const int running = (codecContext_->active_thread_type & FF_THREAD_FRAME) != 0
                          ? std::max(1, codecContext_->thread_count)
                          : 1;
  threads_.store(running);
  gDecodeThreads.fetch_add(running);
  samples_ = 0;
  droppedBefore_ = dropped_.load();
  return true;
}

VideoDecoder::~VideoDecoder() {
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      running_ = false;
    }
    wake_.notify_all();
    worker_.join();
  }
  if (codecContext_ != nullptr) gDecodeThreads.fetch_sub(threads_.load());
  avcodec_free_context(&codecContext_);
  av_packet_free(&packet_);
  av_frame_free(&scratch_);
  for (AVBufferRef*& buffer : buffers_) av_buffer_unref(&buffer);
  av_buffer_unref(&hwDevice_);
}

uint32_t VideoDecoder::wireCodec() const { return codecId_ == AV_CODEC_ID_HEVC ? 2 : 1; }

int VideoDecoder::freeBuffer() const {
  for (uint32_t i = 0; i < kPacketBuffers; ++i) {
    // The reference count is atomic; a decoder thread only ever lowers it.
    if (!queued_[i] && av_buffer_get_ref_count(buffers_[i]) == 1) return int(i);
  }
  return -1;
}

int VideoDecoder::bufferFor(uint32_t bytes) {
  const int index = freeBuffer();
  if (index < 0) return -1;
  const size_t needed = size_t(bytes) + AV_INPUT_BUFFER_PADDING_SIZE;
  if (capacity_[index] < needed) {
    size_t grown = capacity_[index];
    while (grown < needed) grown *= 2;
    grown = std::min<size_t>(grown, kPayloadBytes);
    // Only this array references a free buffer; its old bytes are not needed.
    AVBufferRef* bigger = av_buffer_alloc(grown);
    if (bigger == nullptr) return -1;
    av_buffer_unref(&buffers_[index]);
    buffers_[index] = bigger;
    capacity_[index] = grown;
  }
  return index;
}

bool VideoDecoder::behind(double arrival) const {
  if (count_ == 0) return false;
  if (count_ >= kMaxQueuedPictures) return true;
  const double waited = arrival - entries_[first_].arrival;
  // A stream's start, decoded on one thread until its steady pictures show whether that is
  // enough, and a move to more threads due at the next key frame: the threads it brings catch
  // up with what waits until then.
  const bool moving = !judged_.load() || switchTo_.load() != 0 || arrival < catchUpUntil_.load();
  const double bound = moving ? kSwitchQueueSeconds : kMaxQueueSeconds;
  return waited > bound;
}

void VideoDecoder::push(float timestamp, const uint8_t* data, size_t length) {
  // An empty packet has nothing for the decoder.
  if (length == 0 || data == nullptr) return;
  if (length > kMaxPacketBytes) {
    writeErrorRecord("sd.L" + std::to_string(length) + ".F" + std::to_string(kMaxPacketBytes), 153);
    return;
  }
  const bool key = startsDecodableStream(data, length, codecId_ == AV_CODEC_ID_HEVC);
  const double arrival = now();
  bool noteDrop = false;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (key) sawKey_ = true;
    const auto n = uint32_t(length);
    int buffer = -1;
    if ((!dropping_ || key) && !behind(arrival)) buffer = bufferFor(n);
    if (buffer < 0) {
      // Without a key frame seen there is nothing to wait for: drop just this picture.
      noteDrop = !dropping_;
      dropping_ = sawKey_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      dropping_ = false;
      uint8_t* payload = buffers_[buffer]->data;
      std::memcpy(payload, data, n);
      std::memset(payload + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
      queued_[buffer] = true;
      entries_[(first_ + count_) % kMaxQueuedPictures] = Entry{uint32_t(buffer), n, timestamp, key, arrival};
      ++count_;
    }
  }
  if (noteDrop) writeErrorRecord("sd.Q" + std::to_string(length), 153);
  else wake_.notify_all();
}

void VideoDecoder::run() {
  std::unique_lock<std::mutex> queue(queueLock_);
  for (;;) {
    // The empty check and the wait are one step under the queue lock, so a push in between
    // is never missed. Stopping drains what is queued first.
    wake_.wait(queue, [this] { return count_ != 0 || !running_; });
    if (count_ == 0) break;
    const Entry entry = entries_[first_];
    first_ = (first_ + 1) % kMaxQueuedPictures;
    --count_;
    const bool backlog = count_ != 0;
    packet_->buf = av_buffer_ref(buffers_[entry.buffer]);
    queued_[entry.buffer] = false;
    if (count_ == 0) catchUpUntil_.store(0);  // caught up
    queue.unlock();
    if (packet_->buf != nullptr) decodeOne(entry, backlog);
    // The reference goes under the queue lock, so that push, which finds a buffer free by its
    // reference count, is ordered after everything the decoder read from it.
    queue.lock();
    av_packet_unref(packet_);
  }
  queue.unlock();
  drainHeldPictures();
}

// Pictures a frame-threaded decoder still holds are given out when it ends.
void VideoDecoder::drainHeldPictures() {
  if (codecContext_ == nullptr || threads_.load() < 2 || avcodec_send_packet(codecContext_, nullptr) < 0)
    return;
  for (int i = 0; i < 16; ++i) {
    if (!receiveOne(false, lastTimestamp_, false)) break;
  }
}

void VideoDecoder::decodeOne(const Entry& entry, bool backlog) {
  if (entry.key && switchTo_.load() != 0) {
    // A key frame needs nothing earlier, so a fresh context can start from it; the old one
    // gives out what it still holds first, so no picture is lost in the move.
    const int before = threads_.load();
    drainHeldPictures();
    if (!openContext(switchTo_.load()) && !openContext(before)) openContext(1);
    catchUpUntil_.store(now() + kCatchUpSeconds);
    switchTo_.store(0);
  }
  if (entry.key && !startChosen_) chooseStartThreads(entry);
  // Without a context (none could be made again) packets are dropped until one can.
  if (codecContext_ == nullptr && (!entry.key || !openContext(1))) return;
  const double start = now();
  frameSink_.onPacket(entry.timestamp);
  packet_->data = packet_->buf->data;
  packet_->size = int(entry.length);
  const int sent = sendPacket(entry.timestamp);
  receiveOne(sent < 0 && sent != AVERROR(EAGAIN), entry.timestamp);
  considerThreads(now() - start, entry.timestamp, entry.key, backlog);
}

int VideoDecoder::sendPacket(float timestamp) {
  // The sequence number comes back with the picture, which a frame-threaded decoder gives out
  // a packet or more later.
  packet_->pts = sequence_;
  times_[sequence_ % 64] = timestamp;
  ++sequence_;
  const int sent = avcodec_send_packet(codecContext_, packet_);
  noteSendResult(sent);
  return sent;
}

// A picture larger than 1080p is more than one thread decodes in time on most machines: such a
// stream starts on two frame threads rather than fall a second behind before the first move.
// Its size is read from the parameter sets in front of its first key frame.
void VideoDecoder::chooseStartThreads(const Entry& entry) {
  startChosen_ = true;
  if (threads_.load() != 1 || threadsToAdd() == 0) return;
  AVCodecParserContext* parser = av_parser_init(codecId_);
  AVCodecContext* scratch = avcodec_alloc_context3(nullptr);
  int64_t pixels = 0;
  if (parser != nullptr && scratch != nullptr) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, scratch, &out, &outSize, packet_->buf->data, int(entry.length), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    pixels = int64_t(std::max(0, parser->width)) * std::max(0, parser->height);
  }
  av_parser_close(parser);
  avcodec_free_context(&scratch);
  if (pixels > kOneThreadPixels && !openContext(threadsToAdd())) openContext(1);
}

int VideoDecoder::threadsToAdd() const {
#if defined(__SANITIZE_THREAD__)
  // libavcodec is not built for the thread sanitizer: its frame threads hand pictures and
  // packets over through atomics the sanitizer cannot see, and every hand-over would be
  // reported. A sanitized build decodes with one thread.
  return 0;
#endif
  const int threads = threads_.load();
  if (hwDevice_ != nullptr || threads >= kMaxThreads) return 0;
  // One more thread at a time: each adds a picture of delay, so the fewest that keep pace;
  // if one more falls short, the steady pictures ask again at a later key frame.
  int wanted = threads + 1;
  // The cores the process may use, less the threads the other decoders hold.
  const int free = usableCores() - (gDecodeThreads.load() - threads);
  wanted = std::min(wanted, free);
  return wanted > threads ? wanted : 0;
}

bool VideoDecoder::receiveOne(bool sendFailed, float packetTime, bool reportFailure) {
  AVFrame* out = frameExchange_.acquireFrame();
  const bool hardwarePicture = isHardwareFormat(codecContext_->pix_fmt);
  AVFrame* target = hardwarePicture ? scratch_ : out;
  const int received = avcodec_receive_frame(codecContext_, target);
  if (received == 0) {
    const int64_t number = target->pts != AV_NOPTS_VALUE ? target->pts : target->best_effort_timestamp;
    const float time =
        number >= 0 && number < sequence_ && sequence_ - number <= 64 ? times_[number % 64] : packetTime;
    if (hardwarePicture) {
      av_frame_unref(out);
      av_hwframe_transfer_data(out, scratch_, 0);
      av_frame_unref(scratch_);
    }
    frameExchange_.markReady(out, time);
    frameSink_.onFrame(false, time);
    return true;
  }
  if (!reportFailure || (received == AVERROR(EAGAIN) && !sendFailed)) {
    // The decoder holds the picture back (frame threads filling up): nothing failed.
    frameExchange_.markFree(out);
    return false;
  }
  noteReceiveResult(received);
  frameExchange_.releaseAll();
  frameSink_.onFrame(true, packetTime);
  return false;
}

// Frame threads are asked for (one more at a key frame, up to kMaxThreads, each a picture of
// delay) once the threads in use cannot keep pace with the steady pictures (decoding and
// conversion together, as both run on this thread), and only while the process has a core
// left for another thread. A picture taken from a backlog is worked on flat out, so its time
// is what the threads can do: they keep pace while it stays under the interval. A picture that
// found the queue empty keeps 15 % of the interval in reserve for key frames and bursts. Key
// frames are left out: a fresh decoder's first one costs several steady pictures, and one per
// second is absorbed.
void VideoDecoder::considerThreads(double seconds, float timestamp, bool key, bool backlog) {
  const double delta = double(timestamp) - double(lastTimestamp_);
  lastTimestamp_ = timestamp;
  if (delta > 1.0 / 240 && delta < 0.5) interval_ += (delta - interval_) / 8;
  // With frame threads a key frame comes out threads - 1 packets later: the packets up to
  // then wait for it and are left out as well.
  sinceKey_ = key ? 0 : sinceKey_ + 1;
  if (sinceKey_ < threads_.load()) return;
  const double load = seconds / ((backlog ? 1.0 : 0.85) * interval_);
  averageLoad_ = samples_ == 0 ? load : averageLoad_ + (load - averageLoad_) / 8;
  ++samples_;
  if (switchTo_.load() != 0 || samples_ < 8) return;
  if (averageLoad_ > 1.0 || dropped_.load() > droppedBefore_) switchTo_.store(threadsToAdd());
  judged_.store(true);
}

}  // namespace engine
