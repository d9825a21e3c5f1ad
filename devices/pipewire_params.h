#pragma once
// What the PipeWire nodes say and read, without a connection: the formats a camera node
// offers, the format a consumer settled on, the buffers asked for, and how one picture or
// one stretch of sound fills a buffer. The nodes and the fuzz harness share these.

#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jitter_buffer.h"
#include "picture_copy.h"
#include "picture_format.h"

namespace engine::devices {

// SPA video format for a layout: 0 BGR24, 1 YUY2, 2 I420, 3 ARGB; 0 (unknown) otherwise.
uint32_t spaVideoFormat(int32_t layout);
// The layout of a SPA video format; -1 for any other.
int32_t layoutForSpa(uint32_t format);

// Whether the engine can deliver a picture of this size in this layout (its buffers hold
// 3840 x 2160 at 3 bytes a pixel).
bool deliverable(int32_t width, int32_t height, int32_t layout);

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The sizes offered as fixed formats, in order: `first` (the size the camera starts at), the
// usual camera sizes, then `extra` (such as the sizes the phone is set to); repeats and sizes
// the layout cannot deliver are left out.
std::vector<Size> fixedSizes(Size first, const std::vector<Size>& extra, int32_t layout);

struct CameraOffer {
  int32_t layout = 1;
  float fps = 30.0f;
  std::vector<Size> sizes;  // fixed sizes, offered before the range
  bool range = true;        // then any deliverable size
};

// Builds the EnumFormat params of a camera node into b. Returns the params made (fewer
// when b ran out of room); each is a whole pod.
std::vector<const spa_pod*> buildCameraOffer(spa_pod_builder& b, const CameraOffer& offer);

struct ConsumerFormat {
  PictureFormat picture;
  float fps = 0;
};

enum class FormatVerdict { Accepted, NotRawVideo, Refused };

// Reads the format a consumer settled on. Refused: a layout, size or rate the node cannot
// deliver. fps falls back to defaultFps when the format names none.
FormatVerdict readConsumerFormat(const spa_pod* param, float defaultFps, ConsumerFormat& out);

// The Buffers and Meta params for pictures of this layout.
std::vector<const spa_pod*> buildCameraBuffers(spa_pod_builder& b, const PlaneLayout& layout);

// Copies one picture into a dequeued buffer in `to`'s layout and sets its chunk and header.
// Returns the bytes the chunk claims: never more than the buffer's data holds; 0 (and a
// corrupted chunk) when the picture does not fit or the buffer has no memory.
size_t fillVideoBuffer(spa_buffer* buffer, const uint8_t* src, size_t length, const PictureFormat& format,
                       const PlaneLayout& to, uint64_t sequence);

// Fills a microphone buffer with up to `requested` samples (all it holds when 0) from the
// jitter buffer. Returns the samples the chunk claims.
size_t fillAudioBuffer(spa_buffer* buffer, uint64_t requested, JitterBuffer& jitter);

}  // namespace engine::devices
