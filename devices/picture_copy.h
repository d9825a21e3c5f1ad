#pragma once
// Copies one picture as the engine wrote it into a consumer's buffer: top row first, each
// plane's rows at the strides the consumer's layout states.

#include <cstddef>
#include <cstdint>

#include "picture_format.h"

namespace engine::devices {

// The layout a reader of a raw video format expects in one buffer: every row, and every
// I420 chroma row, starts at a multiple of 4 bytes, and the Y plane of I420 holds an even
// number of rows (the layout GStreamer's video-info and V4L2 wrappers assume for these
// formats; at widths divisible by 8 and even heights it is the engine's own).
PlaneLayout consumerLayout(const PictureFormat& format);

// Copies src (length bytes, the engine's layout of format) into dst of dstCapacity bytes laid
// out as `to`. Bottom-up pictures are turned top-down. Returns the bytes of dst that hold the
// picture (to.bytes), never more than dstCapacity; 0 when the picture is short or does not fit.
size_t copyPicture(const uint8_t* src, size_t length, const PictureFormat& format, uint8_t* dst,
                   const PlaneLayout& to, size_t dstCapacity);

}  // namespace engine::devices
