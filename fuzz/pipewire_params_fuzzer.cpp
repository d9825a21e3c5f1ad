// The PipeWire side of the device daemon, with no daemon and no PipeWire: the format a
// reader settles on (a pod built from the input with spa_pod_builder: any media type, video
// format, size, rate, choice kind and values, fields left out or repeated), what the node
// then asks for its buffers and how a picture fills a buffer of any shape; the formats the
// node offers for any layout, rate and sizes into a builder of any room; and the sound
// handed to a microphone buffer of any size.
//
// Input: a mode byte, then what that mode reads (see each below).

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <vector>

#include "byte_reader.h"
#include "fuzz_support.h"
#include "pipewire_params.h"

using namespace engine;
using namespace engine::devices;

namespace {

// A SPA_PARAM_Format object: a list of {key byte, choice byte, count byte, values} items.
const spa_pod* buildFormat(fuzz::ByteReader& in, spa_pod_builder& b) {
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, in.byte() & 1 ? SPA_PARAM_Format : SPA_PARAM_EnumFormat);
  const uint32_t keys[] = {SPA_FORMAT_mediaType, SPA_FORMAT_mediaSubtype, SPA_FORMAT_VIDEO_format,
                           SPA_FORMAT_VIDEO_size, SPA_FORMAT_VIDEO_framerate, SPA_FORMAT_VIDEO_maxFramerate,
                           SPA_FORMAT_VIDEO_modifier, 0x7FFFFFFF};
  const uint32_t choices[] = {SPA_CHOICE_None, SPA_CHOICE_Range, SPA_CHOICE_Step, SPA_CHOICE_Enum, SPA_CHOICE_Flags, 77};
  for (int item = 0; item < 12 && !in.empty(); ++item) {
    const uint32_t key = keys[in.byte() % std::size(keys)];
    const uint8_t kind = in.byte();
    const uint32_t choice = choices[kind % std::size(choices)];
    const uint32_t count = in.byte() % 6;
    spa_pod_builder_prop(&b, key, 0);
    spa_pod_frame values;
    const bool wrapped = choice != SPA_CHOICE_None || (kind & 0x80);
    if (wrapped) spa_pod_builder_push_choice(&b, &values, choice, 0);
    // The value type follows the key, or the input when bit 6 is set (a mistyped field).
    uint32_t type = key == SPA_FORMAT_VIDEO_size                                              ? SPA_TYPE_Rectangle
                    : key == SPA_FORMAT_VIDEO_framerate || key == SPA_FORMAT_VIDEO_maxFramerate ? SPA_TYPE_Fraction
                    : key == SPA_FORMAT_VIDEO_modifier                                          ? SPA_TYPE_Long
                                                                                                : SPA_TYPE_Id;
    if (kind & 0x40) type = (in.byte() % 3 == 0) ? SPA_TYPE_Int : (in.byte() & 1 ? SPA_TYPE_Rectangle : SPA_TYPE_Id);
    const uint32_t n = wrapped ? count : 1;
    for (uint32_t v = 0; v < n; ++v) {
      switch (type) {
        case SPA_TYPE_Rectangle: {
          uint32_t w = in.u32(), h = in.u32();
          spa_pod_builder_rectangle(&b, w, h);
          break;
        }
        case SPA_TYPE_Fraction: {
          uint32_t num = in.u32(), denom = in.u32();
          spa_pod_builder_fraction(&b, num, denom);
          break;
        }
        case SPA_TYPE_Long:
          spa_pod_builder_long(&b, int64_t(in.u32()));
          break;
        case SPA_TYPE_Int:
          spa_pod_builder_int(&b, int32_t(in.u32()));
          break;
        default: {
          // Ids: small ones name real media types and video formats.
          uint32_t id = in.u32();
          if (!(kind & 0x20)) id %= 32;
          spa_pod_builder_id(&b, id);
          break;
        }
      }
    }
    if (wrapped) spa_pod_builder_pop(&b, &values);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// A dequeued buffer as PipeWire could hand one over: no datas, no memory, no chunk, any
// maxsize up to what is really there, metas of any size.
void fillBuffer(fuzz::ByteReader& in, const ConsumerFormat& asked) {
  const PlaneLayout to = consumerLayout(asked.picture);
  const size_t picture = pictureBytes(asked.picture);
  const uint8_t shape = in.byte();
  const size_t memory = shape & 1 ? to.bytes : size_t(in.u32() % (to.bytes + 64));
  std::vector<uint8_t> source(picture + in.byte() % 3 - 1 + 1, 0x33);
  std::vector<uint8_t> target(memory);
  spa_chunk chunk{};
  spa_data d{};
  d.type = SPA_DATA_MemPtr;
  d.data = shape & 2 ? nullptr : target.data();
  d.maxsize = uint32_t(memory);
  d.chunk = shape & 4 ? nullptr : &chunk;
  spa_meta_header header{};
  spa_meta meta{SPA_META_Header, uint32_t(shape & 8 ? sizeof header - 1 : sizeof header), &header};
  spa_buffer buffer{shape & 16 ? 0u : 1u, shape & 32 ? 0u : 1u, &meta, &d};
  const size_t claimed = fillVideoBuffer(&buffer, source.data(), source.size() - 1, asked.picture, to, 1);
  FUZZ_CHECK(claimed <= memory);
  FUZZ_CHECK(chunk.size <= memory);
  FUZZ_CHECK(chunk.size == claimed || d.chunk == nullptr || buffer.n_datas == 0);
}

void format(fuzz::ByteReader& in) {
  uint8_t room[4096];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
  const spa_pod* pod = buildFormat(in, b);
  if (pod == nullptr) return;
  ConsumerFormat asked;
  if (readConsumerFormat(pod, 30.0f, asked) != FormatVerdict::Accepted) return;
  FUZZ_CHECK(deliverable(asked.picture.width, asked.picture.rows, asked.picture.layout));
  FUZZ_CHECK(asked.fps > 0);
  const PlaneLayout to = consumerLayout(asked.picture);
  FUZZ_CHECK(to.planes != 0 && to.bytes >= pictureBytes(asked.picture));
  uint8_t params[1024];
  spa_pod_builder pb = SPA_POD_BUILDER_INIT(params, sizeof params);
  FUZZ_CHECK(buildCameraBuffers(pb, to).size() == 2);
  // Buffers for pictures at the largest sizes are not filled on every input: they cost time.
  if (to.bytes <= (1u << 21)) fillBuffer(in, asked);
}

void offer(fuzz::ByteReader& in) {
  CameraOffer o;
  o.layout = int32_t(in.byte() % 6) - 1;
  uint32_t bits = in.u32();
  std::memcpy(&o.fps, &bits, sizeof bits);
  o.range = in.byte() & 1;
  std::vector<Size> extra;
  for (int n = in.byte() % 8; n > 0; --n) extra.push_back(Size{int32_t(in.u32()), int32_t(in.u32())});
  o.sizes = fixedSizes(Size{int32_t(in.u16()), int32_t(in.u16())}, extra, o.layout);
  const size_t roomSize = 64 + in.u16() % 4096;
  std::vector<uint8_t> room(roomSize);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(room.data(), uint32_t(room.size()));
  for (const spa_pod* p : buildCameraOffer(b, o)) {
    FUZZ_CHECK(fuzz::within(p, SPA_POD_SIZE(p), room.data(), room.size()));
    spa_video_info_raw info{};
    FUZZ_CHECK(spa_format_video_raw_parse(p, &info) >= 0);
    FUZZ_CHECK(layoutForSpa(info.format) == o.layout);
    // A fixed size reads back as one; the range's default and largest size must be deliverable.
    const spa_pod_prop* prop = spa_pod_find_prop(p, nullptr, SPA_FORMAT_VIDEO_size);
    FUZZ_CHECK(prop != nullptr);
    uint32_t count = 0, choice = 0;
    const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    const auto* r = static_cast<const spa_rectangle*>(SPA_POD_BODY_CONST(values));
    FUZZ_CHECK(choice == SPA_CHOICE_None ? count == 1 : choice == SPA_CHOICE_Range && count == 3);
    FUZZ_CHECK(choice != SPA_CHOICE_None || (r[0].width == info.size.width && r[0].height == info.size.height));
    for (uint32_t i = 0; i < count; ++i)
      FUZZ_CHECK(i == 1 || deliverable(int32_t(r[i].width), int32_t(r[i].height), o.layout));
  }
}

void sound(fuzz::ByteReader& in) {
  static JitterBuffer jitter;
  std::vector<int16_t> block(in.u16() % 4096);
  jitter.write(block.data(), block.size());
  const size_t memory = in.u16();
  std::vector<uint8_t> target(memory);
  spa_chunk chunk{};
  spa_data d{};
  d.data = memory != 0 ? target.data() : nullptr;
  d.maxsize = uint32_t(memory);
  d.chunk = &chunk;
  spa_buffer buffer{0, 1, nullptr, &d};
  const uint64_t requested = uint64_t(in.u32()) << (in.byte() % 40);
  const size_t samples = fillAudioBuffer(&buffer, requested, jitter);
  FUZZ_CHECK(samples * 2 <= memory);
  FUZZ_CHECK(chunk.size <= memory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  switch (in.byte() % 3) {
    case 0:
      format(in);
      break;
    case 1:
      offer(in);
      break;
    default:
      sound(in);
      break;
  }
  return 0;
}
