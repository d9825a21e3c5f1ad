#pragma once
// Fills an exchange picture with the numbered test picture, as the decoder would leave it.

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "testmedia/test_picture.h"

namespace engine::testing {

inline bool fillTestFrame(AVFrame* frame, int width, int height, uint32_t number) {
  if (frame->width != width || frame->height != height || frame->format != AV_PIX_FMT_YUV420P) {
    av_frame_unref(frame);
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(frame, 0) < 0) return false;
  }
  testmedia::I420Planes planes{frame->data[0], frame->linesize[0], frame->data[1],
                               frame->linesize[1], frame->data[2],  frame->linesize[2]};
  testmedia::drawTestPicture(planes, width, height, number);
  return true;
}

}  // namespace engine::testing
