#include "testmedia/video_encoder.h"

#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

// libx265 3.5 leaks its frame filter buffers on close; keep leak checks about our own code.
// Weak, so a program that has its own list wins.
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace engine::testmedia {

struct VideoEncoder::Impl {
  const AVCodec* codec = nullptr;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t pts = 0;

  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

namespace {

[[noreturn]] void fail(const std::string& what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  throw std::runtime_error("VideoEncoder: " + what + ": " + text);
}

}  // namespace

VideoEncoder::VideoEncoder(const VideoEncoderConfig& config) : impl_(new Impl), config_(config) {
  if (config.width < 16 || config.height < 16 || (config.width | config.height) & 1 || config.fps <= 0)
    throw std::runtime_error("VideoEncoder: bad size or rate");
  const char* name = config.codec == VideoCodec::Hevc ? "libx265" : "libx264";
  impl_->codec = avcodec_find_encoder_by_name(name);
  if (!impl_->codec) throw std::runtime_error(std::string("VideoEncoder: no encoder ") + name);

  AVCodecContext* c = impl_->context = avcodec_alloc_context3(impl_->codec);
  if (!c) throw std::runtime_error("VideoEncoder: out of memory");
  AVRational rate = av_d2q(config.fps, 1001000);
  c->width = config.width;
  c->height = config.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->framerate = rate;
  c->time_base = av_inv_q(rate);
  c->gop_size = config.gop > 0 ? config.gop : 30;
  c->max_b_frames = 0;
  c->thread_count = 1;
  if (config.bitRate > 0) c->bit_rate = config.bitRate;

  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);  // a requested keyframe is a join point
  std::string keyint = std::to_string(c->gop_size);
  // Every access unit comes out for its own picture (no lookahead, no B-frames, one frame
  // thread) and keyframes are closed-GOP IDRs with the parameter sets in front of them.
  std::string params = "repeat-headers=1:bframes=0:scenecut=0:keyint=" + keyint + ":min-keyint=" + keyint;
  if (config.codec == VideoCodec::Hevc) {
    // Coarse coding blocks keep 1080p near 25 ms per picture; x265 logs each start at info level.
    params += ":open-gop=0:rc-lookahead=0:frame-threads=1:ctu=32:min-cu-size=16:log-level=error";
    av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
  } else {
    params += ":annexb=1";
    av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
  }
  int rc = avcodec_open2(c, impl_->codec, nullptr);
  if (rc < 0) fail(std::string("cannot open ") + name, rc);

  impl_->frame = av_frame_alloc();
  impl_->packet = av_packet_alloc();
  if (!impl_->frame || !impl_->packet) throw std::runtime_error("VideoEncoder: out of memory");
  impl_->frame->format = AV_PIX_FMT_YUV420P;
  impl_->frame->width = config.width;
  impl_->frame->height = config.height;
  rc = av_frame_get_buffer(impl_->frame, 0);
  if (rc < 0) fail("frame buffer", rc);
}

VideoEncoder::~VideoEncoder() = default;

const char* VideoEncoder::encoderName() const { return impl_->codec->name; }

EncodedPicture VideoEncoder::encode(uint32_t frameNumber) {
  Impl& m = *impl_;
  av_packet_unref(m.packet);
  // Writable unless the encoder still holds our last picture; then this allocates once.
  if (av_frame_make_writable(m.frame) < 0) return {};
  I420Planes planes{m.frame->data[0], m.frame->linesize[0], m.frame->data[1],
                    m.frame->linesize[1], m.frame->data[2], m.frame->linesize[2]};
  drawTestPicture(planes, config_.width, config_.height, frameNumber);
  m.frame->pts = m.pts++;
  m.frame->pict_type = keyframeRequested_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  m.frame->key_frame = keyframeRequested_ ? 1 : 0;
  keyframeRequested_ = false;
  if (avcodec_send_frame(m.context, m.frame) < 0) return {};
  // Zero latency and no B-frames: the access unit of this picture comes out at once.
  if (avcodec_receive_packet(m.context, m.packet) < 0) return {};
  return EncodedPicture{std::span<const uint8_t>(m.packet->data, size_t(m.packet->size)),
                        (m.packet->flags & AV_PKT_FLAG_KEY) != 0};
}

}  // namespace engine::testmedia
