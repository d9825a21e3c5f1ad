#include "output/picture_scaler.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "common/platform/usable_cores.h"
#include "media/video_decoder.h"

namespace engine {

namespace {

// Slice threads write their rows side by side; a row the scaler overruns would spill into the
// next thread's. Rows of a multiple of 64 pixels end where libswscale's stores end.
constexpr int kThreadedWidthMultiple = 64;

}  // namespace

PictureScaler::PictureScaler() = default;

PictureScaler::~PictureScaler() {
  sws_freeContext(context_);
  av_frame_free(&target_);
  av_buffer_unref(&targetBuffer_);
}

int PictureScaler::threadsFor(int sourceWidth, int sourceHeight, int width) {
  if (int64_t(sourceWidth) * sourceHeight <= VideoDecoder::kOneThreadPixels || width % kThreadedWidthMultiple != 0) return 1;
  return usableCores() >= 2 ? 2 : 1;
}

bool PictureScaler::prepare(const AVFrame& frame, AVPixelFormat source, int width, int height,
                            AVPixelFormat destination) {
  const Key key{frame.width, frame.height, width, height, source, destination};
  if (context_ != nullptr && key == key_) return true;
  sws_freeContext(context_);
  context_ = nullptr;
  key_ = Key{};
  // The cores are counted only when the geometry changes, not for every picture.
  int threads = threadsFor(frame.width, frame.height, width);
  if (threads > 1 && target_ == nullptr) {
    // libswscale's threaded entry takes frames and wants the target reference counted; the
    // planes written are the camera's, set for each picture, and this stands in for them.
    target_ = av_frame_alloc();
    targetBuffer_ = av_buffer_alloc(1);
    if (target_ == nullptr || targetBuffer_ == nullptr) threads = 1;
  }
  for (;;) {
    context_ = sws_alloc_context();
    if (context_ == nullptr) return false;
    av_opt_set_int(context_, "srcw", key.sourceWidth, 0);
    av_opt_set_int(context_, "srch", key.sourceHeight, 0);
    av_opt_set_int(context_, "src_format", key.source, 0);
    av_opt_set_int(context_, "dstw", key.width, 0);
    av_opt_set_int(context_, "dsth", key.height, 0);
    av_opt_set_int(context_, "dst_format", key.destination, 0);
    av_opt_set_int(context_, "sws_flags", SWS_FAST_BILINEAR, 0);
    av_opt_set_int(context_, "threads", threads, 0);
    if (sws_init_context(context_, nullptr, nullptr) >= 0) break;
    sws_freeContext(context_);
    context_ = nullptr;
    // A libswscale without threads still scales on this one.
    if (threads == 1) return false;
    threads = 1;
  }
  key_ = key;
  threads_ = threads;
  return true;
}

bool PictureScaler::scale(const AVFrame& frame, AVPixelFormat source, int width, int height,
                          AVPixelFormat destination, uint8_t* const planes[4], const int strides[4]) {
  if (!prepare(frame, source, width, height, destination)) return false;
  if (threads_ == 1) {
    sws_scale(context_, frame.data, frame.linesize, 0, frame.height, planes, strides);
    return true;
  }
  target_->buf[0] = targetBuffer_;
  target_->width = width;
  target_->height = height;
  target_->format = destination;
  for (int p = 0; p < 4; ++p) {
    target_->data[p] = planes[p];
    target_->linesize[p] = strides[p];
  }
  const int scaled = sws_scale_frame(context_, target_, &frame);
  target_->buf[0] = nullptr;
  return scaled >= 0;
}

}  // namespace engine
