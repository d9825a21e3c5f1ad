#pragma once
// Copies one picture as the engine wrote it into a consumer's buffer: top row first, each
// row of a packed layout at the buffer's own stride; I420 as three whole planes.

#include <cstddef>
#include <cstdint>

#include "picture_format.h"

namespace engine::devices {

// Bytes of one row of a packed layout (the Y row for I420).
size_t rowBytes(const PictureFormat& format);

// The stride a consumer buffer gets for this format: rows rounded up to 4 bytes for the
// packed layouts, the width for I420.
size_t bufferStride(const PictureFormat& format);

// Bytes a consumer buffer needs for this format at bufferStride.
size_t bufferBytes(const PictureFormat& format);

// Copies src (pictureBytes(format) bytes) into dst of dstCapacity bytes with rows
// dstStride apart (packed layouts; I420 is written contiguously). Bottom-up pictures are
// turned top-down. Returns the bytes written, 0 when the picture does not fit.
size_t copyPicture(const uint8_t* src, const PictureFormat& format, uint8_t* dst, size_t dstStride,
                   size_t dstCapacity);

}  // namespace engine::devices
