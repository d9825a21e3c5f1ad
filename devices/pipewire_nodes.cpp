#include "pipewire_nodes.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "output/device_contract.h"
#include "output_log.h"
#include "picture_copy.h"

namespace engine::devices {

namespace {

constexpr uint32_t kMaxWidth = 3840;
constexpr uint32_t kMaxHeight = 2160;

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::string slotSuffix(int slot) {
  std::string suffix;
  if (slot != 0) suffix.append("-").append(std::to_string(slot + 1));
  return suffix;
}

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

}  // namespace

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

// --- session ---

PipeWireSession::PipeWireSession() { initPipeWire(); }

PipeWireSession::~PipeWireSession() { disconnect(); }

void PipeWireSession::onCoreError(void* data, uint32_t id, int seq, int res, const char* message) {
  auto* self = static_cast<PipeWireSession*>(data);
  (void)seq;
  if (id == PW_ID_CORE && res == -EPIPE) {
    if (!self->broken_.exchange(true)) logLine("pipewire connection lost: %s", message ? message : "");
  } else {
    logLine("pipewire error id=%u res=%d: %s", id, res, message ? message : "");
  }
}

bool PipeWireSession::connect(std::string& reason) {
  disconnect();
  loop_ = pw_thread_loop_new("tovek-pw", nullptr);
  if (loop_ == nullptr) {
    reason = "no PipeWire loop";
    return false;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
    reason = "no PipeWire context";
    disconnect();
    return false;
  }
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  const int error = errno;
  if (core_ != nullptr) {
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &PipeWireSession::onCoreError;
      return e;
    }();
    spa_zero(coreListener_);
    pw_core_add_listener(core_, &coreListener_, &events, this);
  }
  pw_thread_loop_unlock(loop_);
  if (core_ == nullptr) {
    reason = std::string("PipeWire not reachable: ") + std::strerror(error);
    disconnect();
    return false;
  }
  broken_ = false;
  return true;
}

void PipeWireSession::disconnect() {
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (core_ != nullptr) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  if (context_ != nullptr) {
    pw_context_destroy(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) {
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }
}

void PipeWireSession::lock() {
  if (loop_ != nullptr) pw_thread_loop_lock(loop_);
}

void PipeWireSession::unlock() {
  if (loop_ != nullptr) pw_thread_loop_unlock(loop_);
}

// --- camera ---

std::string PipeWireCamera::nodeName(int slot) { return "tovek-webcam" + slotSuffix(slot); }

PipeWireCamera::PipeWireCamera(PipeWireSession& session, int slot, CameraNodeListener& listener)
    : session_(session), slot_(slot), listener_(listener) {}

PipeWireCamera::~PipeWireCamera() { destroy(); }

void PipeWireCamera::onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireCamera*>(data);
  if (state == PW_STREAM_STATE_ERROR) logLine("camera slot=%d node error: %s", self->slot_, error ? error : "");
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (streaming == self->streaming_) return;
  self->streaming_ = streaming;
  self->listener_.cameraConsumer(streaming);
}

void PipeWireCamera::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireCamera*>(data);
  if (id != SPA_PARAM_Format) return;
  if (param == nullptr) {
    self->negotiated_ = PictureFormat{};
    return;
  }
  spa_video_info_raw info{};
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
    logLine("camera slot=%d consumer format not understood", self->slot_);
    return;
  }
  const int32_t layout = layoutForSpa(info.format);
  if (layout < 0 || info.size.width == 0 || info.size.height == 0 || info.size.width > kMaxWidth ||
      info.size.height > kMaxHeight) {
    logLine("camera slot=%d consumer format refused: spa format %u %ux%u", self->slot_, info.format,
            info.size.width, info.size.height);
    return;
  }
  self->negotiated_ = pictureFormatFor(int32_t(info.size.width), int32_t(info.size.height), layout);
  const float fps =
      info.framerate.denom != 0 && info.framerate.num != 0 ? float(info.framerate.num) / float(info.framerate.denom)
                                                           : self->offeredFps_;
  const size_t stride = bufferStride(self->negotiated_);
  const size_t bytes = bufferBytes(self->negotiated_);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(int32_t(bytes)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int32_t(stride)),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(int32_t(sizeof(spa_meta_header)))));
  pw_stream_update_params(self->stream_, params, 2);
  self->listener_.cameraAsks(int32_t(info.size.width), int32_t(info.size.height), fps);
}

void PipeWireCamera::offerFormats(const PictureFormat& offer, float fps) {
  offered_ = offer;
  offeredFps_ = fps;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle size = SPA_RECTANGLE(uint32_t(offer.width), uint32_t(offer.rows));
  const spa_rectangle minSize = SPA_RECTANGLE(2, 2);
  const spa_rectangle maxSize = SPA_RECTANGLE(kMaxWidth, kMaxHeight);
  const spa_fraction rate = SPA_FRACTION(uint32_t(fps + 0.5f), 1);
  const spa_fraction minRate = SPA_FRACTION(1, 1);
  const spa_fraction maxRate = SPA_FRACTION(120, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(spaVideoFormat(offer.layout)), SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
  if (stream_ != nullptr && pw_stream_get_state(stream_, nullptr) != PW_STREAM_STATE_UNCONNECTED) {
    pw_stream_update_params(stream_, params, 1);
    return;
  }
  pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
}

bool PipeWireCamera::create(const PictureFormat& offer, float fps) {
  destroy();
  const std::string name = nodeName(slot_);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                                           PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                           kSlotNames[size_t(slot_)].cameraName, nullptr);
  session_.lock();
  stream_ = pw_stream_new(session_.core(), name.c_str(), props);
  if (stream_ != nullptr) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireCamera::onState;
      e.param_changed = &PipeWireCamera::onParamChanged;
      e.remove_buffer = &PipeWireCamera::onRemoveBuffer;
      return e;
    }();
    spa_zero(listenerHook_);
    pw_stream_add_listener(stream_, &listenerHook_, &events, this);
    offerFormats(offer, fps);
  }
  session_.unlock();
  return stream_ != nullptr;
}

void PipeWireCamera::destroy() {
  if (stream_ == nullptr) return;
  session_.lock();
  spa_hook_remove(&listenerHook_);
  pw_stream_destroy(stream_);
  stream_ = nullptr;
  pending_ = nullptr;
  const bool was = streaming_;
  streaming_ = false;
  negotiated_ = PictureFormat{};
  session_.unlock();
  if (was) listener_.cameraConsumer(false);
}

void PipeWireCamera::onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<PipeWireCamera*>(data);
  if (self->pending_ == buffer) self->pending_ = nullptr;
}

PipeWireCamera::Push PipeWireCamera::push(const uint8_t* data, size_t length, const PictureFormat& format,
                                          const SlotPort::Recheck* recheck) {
  session_.lock();
  Push result = Push::NoConsumer;
  if (stream_ != nullptr && format.layout != offered_.layout && knownLayout(format.layout)) {
    // The engine writes another layout now: offer that one, and take pictures again once an
    // application has settled on it.
    logLine("camera slot=%d layout %d -> %d: renegotiating", slot_, offered_.layout, format.layout);
    negotiated_ = PictureFormat{};
    offerFormats(format, offeredFps_);
    result = Push::OtherFormat;
  } else if (stream_ != nullptr && streaming_) {
    if (negotiated_.width == 0 || format.width != negotiated_.width || format.rows != negotiated_.rows ||
        format.layout != negotiated_.layout || length < pictureBytes(format)) {
      result = Push::OtherFormat;
    } else if (pw_buffer* b = pending_ != nullptr ? pending_ : pw_stream_dequeue_buffer(stream_)) {
      pending_ = nullptr;
      spa_buffer* buf = b->buffer;
      spa_data& d = buf->datas[0];
      size_t written = 0;
      if (d.data != nullptr) {
        const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : bufferStride(format);
        written = copyPicture(data, format, static_cast<uint8_t*>(d.data), stride, d.maxsize);
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(stride);
        d.chunk->size = uint32_t(written);
        d.chunk->flags = written ? 0 : SPA_CHUNK_FLAG_CORRUPTED;
      }
      if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
        h->pts = -1;
        h->flags = 0;
        h->seq = sequence_++;
        h->dts_offset = 0;
      }
      if (recheck != nullptr && recheck->torn()) {
        ++torn_;
        pending_ = b;
        result = Push::OtherFormat;
      } else {
        pw_stream_queue_buffer(stream_, b);
        if (pw_stream_is_driving(stream_)) pw_stream_trigger_process(stream_);
        result = written ? Push::Sent : Push::OtherFormat;
      }
    } else {
      result = Push::NoBuffer;
    }
  }
  session_.unlock();
  return result;
}

// --- microphone ---

std::string PipeWireMicrophone::nodeName(int slot) { return "tovek-webcam-audio" + slotSuffix(slot); }

PipeWireMicrophone::PipeWireMicrophone(PipeWireSession& session, int slot, JitterBuffer& buffer)
    : session_(session), slot_(slot), buffer_(buffer) {}

PipeWireMicrophone::~PipeWireMicrophone() { destroy(); }

void PipeWireMicrophone::onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireMicrophone*>(data);
  if (state == PW_STREAM_STATE_ERROR) logLine("microphone slot=%d node error: %s", self->slot_, error ? error : "");
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (self->consumer_.exchange(streaming) != streaming)
    logLine("microphone slot=%d consumer=%d", self->slot_, streaming ? 1 : 0);
}

void PipeWireMicrophone::onProcess(void* data) {
  auto* self = static_cast<PipeWireMicrophone*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr) {
    size_t samples = d.maxsize / sizeof(int16_t);
    if (b->requested != 0) samples = std::min<size_t>(samples, size_t(b->requested));
    self->buffer_.read(static_cast<int16_t*>(d.data), samples);
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(sizeof(int16_t));
    d.chunk->size = uint32_t(samples * sizeof(int16_t));
  }
  pw_stream_queue_buffer(self->stream_, b);
}

bool PipeWireMicrophone::create() {
  destroy();
  const std::string name = nodeName(slot_);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_MEDIA_CLASS,
                                           "Audio/Source", PW_KEY_NODE_NAME, name.c_str(),
                                           PW_KEY_NODE_DESCRIPTION, kSlotNames[size_t(slot_)].microphoneName,
                                           nullptr);
  session_.lock();
  stream_ = pw_stream_new(session_.core(), name.c_str(), props);
  if (stream_ != nullptr) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireMicrophone::onState;
      e.process = &PipeWireMicrophone::onProcess;
      return e;
    }();
    spa_zero(listenerHook_);
    pw_stream_add_listener(stream_, &listenerHook_, &events, this);
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = 48000;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
  }
  session_.unlock();
  return stream_ != nullptr;
}

void PipeWireMicrophone::destroy() {
  if (stream_ == nullptr) return;
  session_.lock();
  spa_hook_remove(&listenerHook_);
  pw_stream_destroy(stream_);
  stream_ = nullptr;
  consumer_ = false;
  session_.unlock();
}

}  // namespace engine::devices
