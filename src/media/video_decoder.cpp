#include "media/video_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "directory/error_record.h"

namespace engine {

namespace {

// Decoded pictures of this device type are copied back to memory for the frame sink.
constexpr AVHWDeviceType kHardwareDevice = AV_HWDEVICE_TYPE_VAAPI;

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

VideoDecoder::VideoDecoder(FrameExchange& frameExchange, FrameSink& frameSink)
    : frameSink_(frameSink), frameExchange_(frameExchange) {}

std::unique_ptr<VideoDecoder> VideoDecoder::create(FrameExchange& frameExchange,
                                                   FrameSink& frameSink, bool hevc) {
  if (!frameExchange.valid()) return nullptr;
  std::unique_ptr<VideoDecoder> decoder(new VideoDecoder(frameExchange, frameSink));
  if (!decoder->setUp(hevc)) return nullptr;
  {
    std::lock_guard<std::mutex> guard(decoder->queueLock_);
    decoder->running_ = true;
  }
  decoder->worker_ = std::thread([d = decoder.get()] { d->run(); });
  return decoder;
}

bool VideoDecoder::setUp(bool hevc) {
  ring_.data.reset(new (std::nothrow) uint8_t[kRingCapacity]);
  if (!ring_.data) return false;
  codecId_ = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  const AVCodec* codec = avcodec_find_decoder(AVCodecID(codecId_));
  if (codec == nullptr) return false;
  codecContext_ = avcodec_alloc_context3(codec);
  if (codecContext_ == nullptr) return false;
  // Slice threading only: frame threading would hold pictures back by a frame per thread.
  codecContext_->thread_count = 0;
  codecContext_->thread_type = FF_THREAD_SLICE;
  av_opt_set_int(codecContext_, "refcounted_frames", 1, 0);

  if (hevc) {
    const AVCodecHWConfig* found = nullptr;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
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
    codecContext_->opaque = reinterpret_cast<void*>(intptr_t(hwPixelFormat_));
    codecContext_->get_format = chooseFormat;
    codecContext_->hwaccel_flags = AV_HWACCEL_FLAG_IGNORE_LEVEL;
    if (av_hwdevice_ctx_create(&hwDevice_, kHardwareDevice, nullptr, nullptr, 0) < 0) {
      hwDevice_ = nullptr;
      return false;
    }
    codecContext_->hw_device_ctx = av_buffer_ref(hwDevice_);
    if (codecContext_->hw_device_ctx == nullptr) return false;
  }

  packet_ = av_packet_alloc();
  scratch_ = av_frame_alloc();
  if (packet_ == nullptr || scratch_ == nullptr) return false;
  if (avcodec_open2(codecContext_, codec, nullptr) < 0) return false;
  if (av_new_packet(packet_, int(kPayloadBytes)) < 0) return false;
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
  avcodec_free_context(&codecContext_);
  av_packet_free(&packet_);
  av_frame_free(&scratch_);
  av_buffer_unref(&hwDevice_);
}

uint32_t VideoDecoder::wireCodec() const { return codecId_ == AV_CODEC_ID_HEVC ? 2 : 1; }

void VideoDecoder::push(float timestamp, const uint8_t* data, size_t length) {
  // An empty packet has nothing for the decoder.
  if (length == 0 || data == nullptr) return;
  const uint32_t free = kRingCapacity - ring_.used.load(std::memory_order_acquire);
  if (length > free) {
    writeErrorRecord("sd.L" + std::to_string(length) + ".F" + std::to_string(free), 153);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (entries_.full()) {
      writeErrorRecord("sd.L" + std::to_string(length) + ".F" + std::to_string(free), 153);
      return;
    }
    const auto n = uint32_t(length);
    const uint32_t first = std::min(n, kRingCapacity - ring_.writePos);
    std::memcpy(ring_.data.get() + ring_.writePos, data, first);
    std::memcpy(ring_.data.get(), data + first, n - first);
    ring_.writePos = (ring_.writePos + n) % kRingCapacity;
    ring_.used.fetch_add(n, std::memory_order_release);
    entries_.push(PacketEntry{n, timestamp});
  }
  wake_.notify_all();
}

bool VideoDecoder::copyOut(uint32_t length) {
  const uint32_t n = std::min(length, ring_.used.load(std::memory_order_relaxed));
  // The decoder may still hold a reference to the payload (a packet it queued without
  // decoding); writing over it would change that packet, so give it a fresh payload instead.
  bool usable = packet_->buf != nullptr && av_buffer_is_writable(packet_->buf);
  if (!usable) {
    av_packet_unref(packet_);
    usable = av_new_packet(packet_, int(kPayloadBytes)) == 0;
  }
  if (usable) {
    const uint32_t first = std::min(n, kRingCapacity - ring_.readPos);
    std::memcpy(packet_->data, ring_.data.get() + ring_.readPos, first);
    std::memcpy(packet_->data + first, ring_.data.get(), n - first);
  }
  ring_.readPos = (ring_.readPos + n) % kRingCapacity;
  ring_.used.fetch_sub(n, std::memory_order_release);
  return usable;
}

void VideoDecoder::run() {
  std::unique_lock<std::mutex> queue(queueLock_);
  for (;;) {
    // The empty check and the wait are one step under the queue lock, so a push in between
    // is never missed. Stopping drains what is queued first.
    wake_.wait(queue, [this] { return !entries_.empty() || !running_; });
    if (entries_.empty()) break;
    const PacketEntry entry = entries_.pop();
    const bool usable = copyOut(entry.length);
    queue.unlock();
    if (usable) decodeOne(entry);
    queue.lock();
  }
}

void VideoDecoder::decodeOne(const PacketEntry& entry) {
  frameSink_.onPacket(entry.timestamp);
  std::memset(packet_->data + entry.length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->size = int(entry.length);
  noteSendResult(avcodec_send_packet(codecContext_, packet_));

  AVFrame* out = frameExchange_.acquireFrame();
  const bool hardwarePicture = isHardwareFormat(codecContext_->pix_fmt);
  const int received = avcodec_receive_frame(codecContext_, hardwarePicture ? scratch_ : out);
  if (received == 0) {
    if (hardwarePicture) {
      av_frame_unref(out);
      av_hwframe_transfer_data(out, scratch_, 0);
      av_frame_unref(scratch_);
    }
    frameExchange_.markReady(out, entry.timestamp);
    frameSink_.onFrame(false, entry.timestamp);
  } else {
    noteReceiveResult(received);
    frameExchange_.releaseAll();
    frameSink_.onFrame(true, entry.timestamp);
  }
}

}  // namespace engine
