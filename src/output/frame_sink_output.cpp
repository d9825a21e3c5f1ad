#include "output/frame_sink_output.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "common/clock.h"
#include "host/host_sink.h"
#include "link/error_record.h"
#include "link/messages.h"
#include "link/phone_link.h"
#include "output/frame_buffer_pair.h"
#include "output/picture_layout.h"

namespace engine {

namespace {

constexpr unsigned kFormatLockTimeoutMs = 1000;

AVPixelFormat destinationFormat(uint32_t layout) {
  switch (layout) {
    case 0: return AV_PIX_FMT_BGR24;
    case 1: return AV_PIX_FMT_YUYV422;
    case 2: return AV_PIX_FMT_YUV420P;
    case 3: return AV_PIX_FMT_ARGB;
    default: return AV_PIX_FMT_NONE;
  }
}

// The full-range variants only differ in range; libswscale wants the plain formats.
AVPixelFormat sourceFormat(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    default: return AVPixelFormat(format);
  }
}

bool isMemoryFormat(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0;
}

}  // namespace

bool planOutput(int32_t sw, int32_t sh, const CameraFormat& format, uint8_t* pixels,
                OutputPlan& plan) {
  plan = OutputPlan{};
  const PictureLayout out = pictureLayout(format.width, format.height, format.layout);
  if (sw <= 0 || sh <= 0 || out.planes == 0) return false;
  // libswscale may store a few bytes past the end of a row; a FrameBuffer's pixel area keeps 32
  // bytes beyond the largest picture for that, and so does every other picture. Rows narrower
  // than 16 pixels are the exception: BGR24 is converted in blocks of 16 pixels, up to 45 bytes
  // past a row of one.
  const uint64_t writeSlack = format.width < 16 ? 64 : 32;
  if (uint64_t(out.bytes) + writeSlack > FrameBufferView::kPixelBytes) return false;

  // 64-bit arithmetic: the camera's size comes from outside and must not overflow.
  const int64_t W = format.width;
  const auto A = int64_t(out.rows[0]);
  const uint32_t layout = format.layout;
  int64_t w = W, h = A, x0 = 0, y0 = 0;
  if (layout != 2) {
    if (sw + 2 < (sh * W) / A) {
      w = ((A * sw) / sh) & ~int64_t(7);
      x0 = (W - w) / 2;
      // YUY2 pixels come in pairs sharing U and V: an odd offset would swap the chroma.
      if (layout == 1) x0 &= ~int64_t(1);
    } else if (sh + 2 < (A * sw) / W) {
      h = (sh * W) / sw;
      y0 = (A - h) / 2;
    }
  }
  plan.scaledWidth = int32_t(w);
  plan.scaledHeight = int32_t(h);
  plan.x0 = int32_t(x0);
  plan.y0 = int32_t(y0);
  // Layout 2 is never placed: its offsets are 0. The whole output picture, bars included, is
  // what the camera reads.
  for (int p = 0; p < out.planes; ++p) {
    plan.planes[p] = pixels + out.rowOffset(p, size_t(y0));
    plan.strides[p] = int(out.rowStep(p));
  }
  plan.planes[0] += size_t(x0) * out.pixelBytes;
  plan.size = uint32_t(out.bytes);
  return true;
}

FrameSinkOutput::FrameSinkOutput(FrameExchange& frameExchange, FrameSinkContext& context,
                                 PreviewPicture& preview)
    : frameExchange_(frameExchange), context_(context), preview_(preview) {}

FrameSinkOutput::~FrameSinkOutput() = default;

void FrameSinkOutput::onPacket(float timestamp) {
  if (PhoneLink* link = context_.activeLink()) {
    const auto message = buildFrameTiming(timestamp, float(decodeDelay_), convertDuration_);
    link->send(message.data(), message.size());
  }
  packetStart_ = monotonicSeconds();
  starts_[nextStart_++ % 8] = PacketStart{timestamp, packetStart_};
}

void FrameSinkOutput::onFrame(bool noFrame, float timestamp) {
  CameraTarget* camera = context_.camera();
  if (noFrame) {
    if (camera != nullptr) camera->clearBuffers();
    return;
  }
  const int slot = frameExchange_.takeReady();
  if (slot < 0) return;
  AVFrame* frame = frameExchange_.frameSlots[slot].frame;
  double start = packetStart_;
  for (uint32_t i = 1; i <= 8 && i <= nextStart_; ++i) {
    const PacketStart& s = starts_[(nextStart_ - i) % 8];
    if (s.time == timestamp) {
      start = s.start;
      break;
    }
  }
  const double decoded = monotonicSeconds();
  decodeDelay_ = decoded - start;

  const CameraFormat format = camera != nullptr ? camera->format() : CameraFormat{};
  if (format.height == 0) {
    frameExchange_.markFree(frame);
    return;
  }
  if (destinationFormat(format.layout) == AV_PIX_FMT_NONE) {
    writeErrorRecord("qc", 812);
    frameExchange_.markFree(frame);
    return;
  }
  const AVPixelFormat source = sourceFormat(frame->format);
  if (frame->width <= 0 || frame->height <= 0 || !isMemoryFormat(source)) {
    // Nothing that can be shown (a failed copy from the hardware, or an empty picture).
    frameExchange_.markFree(frame);
    return;
  }

  const int buffer = claimBuffer(*camera);
  if (buffer >= 0) convertInto(*frame, source, format, buffer, timestamp, *camera);
  if (context_.isActiveSlot()) feedPreview(*frame, source);
  if (HostSink* host = context_.hostSink()) host->reportVideoSize(frame->width, frame->height);
  // The picture goes back to the decoder's pool now rather than at the next decode, so the
  // pool needs fewer pictures (12 MB each at 4K).
  av_frame_unref(frame);
  frameExchange_.markFree(frame);
  convertDuration_ = float(monotonicSeconds() - decoded);
}

int FrameSinkOutput::claimBuffer(CameraTarget& camera) {
  FrameBufferPair& buffers = camera.buffers();
  // Section path: every picture is taken; the older unread one is overwritten.
  if (camera.sectionPath()) return buffers.claimForWriting(FrameBufferPair::Pick::UnreadOrOlder);
  if (!camera.lockFormat(kFormatLockTimeoutMs)) {
    writeErrorRecord("s", 676);
    return -1;
  }
  // Both unsent: drop this picture rather than wait for the pacing thread.
  const int chosen = buffers.claimForWriting(FrameBufferPair::Pick::Unread);
  camera.unlockFormat();
  return chosen;
}

void FrameSinkOutput::convertInto(const AVFrame& frame, int sourceFormat,
                                  const CameraFormat& format, int index, float timestamp,
                                  CameraTarget& camera) {
  FrameBufferPair& buffers = camera.buffers();
  const FrameBufferView buffer = buffers.view(index);
  OutputPlan plan;
  if (!planOutput(frame.width, frame.height, format, buffer.pixels(), plan)) {
    buffers.release(index, false);
    return;
  }
  buffer.setSize(plan.size);
  if (plan.scaledWidth > 0 && plan.scaledHeight > 0) {
    outputScaler_.scale(frame, AVPixelFormat(sourceFormat), plan.scaledWidth, plan.scaledHeight,
                        destinationFormat(format.layout), plan.planes, plan.strides);
  }
  buffer.setTime(timestamp);
  // A clear that came while the picture was written wins: the picture is dropped.
  if (buffers.release(index, true)) camera.setFrameEvent();
}

void FrameSinkOutput::feedPreview(const AVFrame& frame, int sourceFormat) {
  if (!preview_.producerMayWrite()) return;
  // 4K pictures are halved for the preview; a presenter showing it smaller gets its own size.
  int32_t width = frame.width == 3840 ? 1920 : frame.width;
  int32_t height = frame.width == 3840 ? frame.height / 2 : frame.height;
  const int32_t shownWidth = preview_.shownWidth.load(std::memory_order_relaxed);
  const int32_t shownHeight = preview_.shownHeight.load(std::memory_order_relaxed);
  if (shownWidth > 0 && shownHeight > 0 && int64_t(shownWidth) * shownHeight < int64_t(width) * height) {
    width = shownWidth;
    height = shownHeight;
  }
  // A preview larger than the preview storage is not shown (the presenter keeps its last one).
  if (width <= 0 || height <= 0 || int64_t(width) * height > PreviewPicture::kMaxPixels) return;
  uint8_t* planes[4] = {preview_.previewPixels, nullptr, nullptr, nullptr};
  const int strides[4] = {width * 4, 0, 0, 0};
  previewScaler_.scale(frame, AVPixelFormat(sourceFormat), width, height, AV_PIX_FMT_BGRA, planes, strides);
  preview_.previewWidth = width;
  preview_.previewHeight = height;
  preview_.publish();
}

}  // namespace engine
