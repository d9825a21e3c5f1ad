#pragma once
// Scales decoded pictures for the camera and the preview. A picture larger than 1080p is scaled
// by two of libswscale's slice threads: at 4K one thread takes 9 ms or so, which, on the
// decoder's thread, comes on top of every picture's delay.

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVBufferRef;
struct AVFrame;
struct SwsContext;

namespace engine {

class PictureScaler {
 public:
  PictureScaler();
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;

  // Scales all rows of `frame` (in `source`) to width x height in `destination`, fast bilinear,
  // into planes with strides (negative: bottom-up). False when no context could be made.
  bool scale(const AVFrame& frame, AVPixelFormat source, int width, int height, AVPixelFormat destination,
             uint8_t* const planes[4], const int strides[4]);

  // Slice threads for a picture of that size and output width (1: none).
  static int threadsFor(int sourceWidth, int sourceHeight, int width);

 private:
  bool prepare(const AVFrame& frame, AVPixelFormat source, int width, int height, AVPixelFormat destination);

  SwsContext* context_ = nullptr;
  struct Key {
    int sourceWidth = 0, sourceHeight = 0, width = 0, height = 0;
    AVPixelFormat source = AV_PIX_FMT_NONE, destination = AV_PIX_FMT_NONE;
    bool operator==(const Key&) const = default;
  } key_;
  int threads_ = 1;
  AVFrame* target_ = nullptr;
  AVBufferRef* targetBuffer_ = nullptr;
};

}  // namespace engine
