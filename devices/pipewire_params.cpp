/*
 * Translates between the engine's picture layouts and the pods PipeWire negotiates with, and fills
 * the buffers that result. The camera node sends what buildCameraOffer makes from fixedSizes,
 * passes the reader's answer to readConsumerFormat, asks for buffers with buildCameraBuffers, then
 * has fillVideoBuffer write each picture. The deliverable check stands behind the fixed sizes, the
 * range and the reader's answer, so one limit governs both directions. Nothing is kept between
 * calls, and the pods lie in the caller's builder memory, so they must be used before that buffer
 * goes away.
 */
#include "pipewire_params.h"

#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "output/device_contract.h"

namespace engine::devices {

namespace {

// Bounds width and height alike, so an upright picture taller than 2160 can still pass
// deliverable.
constexpr int32_t kMaxSide = 3840;
// Only the height largestRange starts from, not a limit on fixed sizes.
constexpr int32_t kMaxHeight = 2160;
constexpr uint32_t kMaxFps = 120;
// libswscale may store a few bytes past a picture; the engine keeps that much room.
constexpr size_t kWriteSlack = 32;

constexpr Size kUsualSizes[] = {{640, 360}, {640, 480}, {1280, 720}, {1920, 1080}};

// A reader picks width and height independently within a range, so the corner itself is tested:
// 3840x2160, then 3840x2156 and so on until one fits.
spa_rectangle largestRange(int32_t layout) {
  // Both sides at their largest must still fit the engine's buffer.
  for (int32_t h = kMaxHeight; h > 0; h -= 4)
    if (deliverable(kMaxSide, h, layout)) return SPA_RECTANGLE(uint32_t(kMaxSide), uint32_t(h));
  // No height fits at full width: the range shrinks to its own minimum.
  return SPA_RECTANGLE(2, 2);
}

}  // namespace

// Must stay the inverse of layoutForSpa. UNKNOWN makes buildCameraOffer return no pods, and
// publishOffer then sends nothing.
uint32_t spaVideoFormat(int32_t layout) {
  switch (layout) {
    case 0:
      return SPA_VIDEO_FORMAT_BGR;
    case 1:
      return SPA_VIDEO_FORMAT_YUY2;
    case 2:
      return SPA_VIDEO_FORMAT_I420;
    case 3:
      return SPA_VIDEO_FORMAT_ARGB;
    default:
      return SPA_VIDEO_FORMAT_UNKNOWN;
  }
}

// The -1 is not a layout; readConsumerFormat refuses on it.
int32_t layoutForSpa(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGR:
      return 0;
    case SPA_VIDEO_FORMAT_YUY2:
      return 1;
    case SPA_VIDEO_FORMAT_I420:
      return 2;
    case SPA_VIDEO_FORMAT_ARGB:
      return 3;
    default:
      return -1;
  }
}

// The sides are checked first because a negative height would mean bottom-up rows to
// pictureFormatFor. The slack counts towards the limit: 1920x1080 in BGR24 needs 6220800 + 32
// bytes.
bool deliverable(int32_t width, int32_t height, int32_t layout) {
  if (width < 2 || height < 2 || width > kMaxSide || height > kMaxSide || !knownLayout(layout)) return false;
  return pictureBytes(pictureFormatFor(width, height, layout)) + kWriteSlack <= kFramePixelBytes;
}

// Order matters: buildCameraOffer lists the sizes as they come and takes the front one as the
// range's default. With 1280x720 first, the usual 1280x720 is skipped as a duplicate. A first size
// that cannot be delivered is dropped, and the result may be empty.
std::vector<Size> fixedSizes(Size first, const std::vector<Size>& extra, int32_t layout) {
  std::vector<Size> out;
  auto add = [&](Size s) {
    if (deliverable(s.width, s.height, layout) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  add(first);
  for (Size s : kUsualSizes) add(s);
  for (Size s : extra) add(s);
  return out;
}

std::vector<const spa_pod*> buildCameraOffer(spa_pod_builder& b, const CameraOffer& offer) {
  std::vector<const spa_pod*> params;
  // Raising to 1 before the conversion keeps a negative rate from becoming a huge unsigned one.
  // 29.97 becomes 30, 0 becomes 1 and 500 becomes 120.
  const uint32_t fps = std::clamp(uint32_t(std::lround(std::max(offer.fps, 1.0f))), 1u, kMaxFps);
  const spa_fraction rate = SPA_FRACTION(fps, 1);
  const spa_fraction minRate = SPA_FRACTION(1, 1);
  const spa_fraction maxRate = SPA_FRACTION(kMaxFps, 1);
  const uint32_t format = spaVideoFormat(offer.layout);
  if (format == SPA_VIDEO_FORMAT_UNKNOWN) return params;
  // Builds one format pod: a single size, or the whole range when fixed is null.
  auto add = [&](const spa_rectangle* fixed) {
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), 0);
    if (fixed != nullptr) {
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(fixed), 0);
    } else {
      const spa_rectangle first = offer.sizes.empty() ? SPA_RECTANGLE(640, 360)
                                                      : SPA_RECTANGLE(uint32_t(offer.sizes[0].width),
                                                                      uint32_t(offer.sizes[0].height));
      const spa_rectangle minSize = SPA_RECTANGLE(2, 2);
      const spa_rectangle maxSize = largestRange(offer.layout);
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&first, &minSize, &maxSize), 0);
    }
    // A fixed size comes at the rate the pictures come at (V4L2 wrappers report only such
    // a rate); any other rate is only in the range.
    if (fixed != nullptr)
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
    else
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate),
                          0);
    auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    // A builder out of room still returns its frame; such a pod is not whole.
    if (pod != nullptr && b.state.offset <= b.size) params.push_back(pod);
  };
  for (const Size& s : offer.sizes) {
    const spa_rectangle r = SPA_RECTANGLE(uint32_t(s.width), uint32_t(s.height));
    add(&r);
  }
  // The camera turns the range off while a format is in use, which leaves a second reader just
  // that one size.
  if (offer.range) add(nullptr);
  return params;
}

// Writes to out only on Accepted; with the other verdicts the caller's value stays as it was.
FormatVerdict readConsumerFormat(const spa_pod* param, float defaultFps, ConsumerFormat& out) {
  uint32_t mediaType = 0, mediaSubtype = 0;
  spa_video_info_raw info{};
  if (param == nullptr || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_video_raw_parse(param, &info) < 0)
    return FormatVerdict::NotRawVideo;
  // The parser stores the reader's word into an enum field whatever its value: read it as
  // the word it is.
  uint32_t videoFormat = 0;
  static_assert(sizeof info.format == sizeof videoFormat);
  std::memcpy(&videoFormat, &info.format, sizeof videoFormat);
  const int32_t layout = layoutForSpa(videoFormat);
  // The upper bounds are tested while the sizes are still unsigned, so the casts below cannot
  // change them.
  if (layout < 0 || info.size.width > uint32_t(kMaxSide) || info.size.height > uint32_t(kMaxSide) ||
      !deliverable(int32_t(info.size.width), int32_t(info.size.height), layout))
    return FormatVerdict::Refused;
  // A rate with a zero part, such as 0/1, names no fixed rate; the default stands and the division
  // is avoided.
  float fps = defaultFps;
  if (info.framerate.num != 0 && info.framerate.denom != 0) {
    fps = float(double(info.framerate.num) / double(info.framerate.denom));
    // 30000/1001 passes as about 29.97, while 1/4 is refused. The upper bound is 240, twice the
    // highest rate offered.
    if (!(fps >= 0.5f && fps <= float(kMaxFps) * 2)) return FormatVerdict::Refused;
  }
  out.picture = pictureFormatFor(int32_t(info.size.width), int32_t(info.size.height), layout);
  out.fps = fps;
  return FormatVerdict::Accepted;
}

// Asks for one block per buffer, so I420's three planes share it at the offsets in layout;
// fillVideoBuffer writes only to datas[0]. The header metadata requested second is what it later
// looks up for the sequence number.
std::vector<const spa_pod*> buildCameraBuffers(spa_pod_builder& b, const PlaneLayout& layout) {
  std::vector<const spa_pod*> params;
  auto keep = [&](void* pod) {
    if (pod != nullptr && b.state.offset <= b.size) params.push_back(static_cast<const spa_pod*>(pod));
  };
  keep(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(int32_t(layout.bytes)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int32_t(layout.stride[0])), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  keep(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                  SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                  SPA_POD_Int(int32_t(sizeof(spa_meta_header)))));
  return params;
}

// Returns the bytes written, 0 when nothing was copied. The caller's sequence number also advances
// for a torn picture that is filled again, so a reader can see a gap.
size_t fillVideoBuffer(spa_buffer* buffer, const uint8_t* src, size_t length, const PictureFormat& format,
                       const PlaneLayout& to, uint64_t sequence) {
  if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas == nullptr) return 0;
  spa_data& d = buffer->datas[0];
  size_t written = 0;
  if (d.data != nullptr)
    written = copyPicture(src, length, format, static_cast<uint8_t*>(d.data), to, d.maxsize);
  // The camera queues the buffer even when the copy failed, so an empty chunk flagged as corrupted
  // tells the reader to ignore it.
  if (d.chunk != nullptr) {
    d.chunk->offset = 0;
    d.chunk->stride = written != 0 ? int32_t(to.stride[0]) : 0;
    d.chunk->size = uint32_t(written);
    d.chunk->flags = written != 0 ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
  }
  if (auto* h = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    h->pts = -1;
    h->flags = written != 0 ? 0 : SPA_META_HEADER_FLAG_CORRUPTED;
    h->seq = sequence;
    h->dts_offset = 0;
  }
  return written;
}

// The count returned paces the microphone's timer; 0 leaves the previous cycle length in force.
size_t fillAudioBuffer(spa_buffer* buffer, uint64_t requested, JitterBuffer& jitter) {
  if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas == nullptr) return 0;
  spa_data& d = buffer->datas[0];
  if (d.data == nullptr || d.chunk == nullptr) return 0;
  // The buffer's room caps the request: 8192 bytes hold 4096 samples, so a request for 1024 fills
  // 2048 bytes. A request of 0 fills the whole buffer.
  size_t samples = d.maxsize / sizeof(int16_t);
  if (requested != 0) samples = size_t(std::min<uint64_t>(samples, requested));
  jitter.read(static_cast<int16_t*>(d.data), samples);
  d.chunk->offset = 0;
  d.chunk->stride = int32_t(sizeof(int16_t));
  // Declares the full count whatever the jitter buffer held, so this relies on read() writing
  // every sample.
  d.chunk->size = uint32_t(samples * sizeof(int16_t));
  return samples;
}

}  // namespace engine::devices
