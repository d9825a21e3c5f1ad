#include "pipewire_nodes.h"

#include <spa/node/command.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "output/device_contract.h"
#include "output_log.h"
#include "picture_copy.h"

namespace engine::devices {

namespace {

// The microphone's graph cycle, about 21 ms, as a sound card's: shorter cycles leave a reader
// too little time under load, and it then loses or repeats a cycle.
constexpr const char* kMicrophoneLatency = "1024/48000";
constexpr uint32_t kSampleRate = 48000;
constexpr uint64_t kCycleSamples = 1024;
// A reader that has not finished a cycle is waited for up to two cycles (the jitter buffer
// holds that much more sound without cutting it), looked at this often.
constexpr uint64_t kCycleGiveUpNs = 2 * kCycleSamples * 1'000'000'000ull / kSampleRate;
constexpr uint64_t kCycleRetryNs = 1'000'000;

uint64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000ull + uint64_t(t.tv_nsec);
}

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::string slotSuffix(int slot) {
  std::string suffix;
  if (slot != 0) suffix.append("-").append(std::to_string(slot + 1));
  return suffix;
}

}  // namespace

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
  // A pause is not a reader leaving: a V4L2 program pauses its link between asking for buffers
  // and starting, and a new offer then would renegotiate the link under its mapped buffers.
  // The offer widens once the readers' links are gone (onGlobalRemove).
  self->streaming_ = streaming;
  self->listener_.cameraConsumer(streaming);
}

void PipeWireCamera::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                              const spa_dict* props) {
  auto* self = static_cast<PipeWireCamera*>(data);
  if (self->stream_ == nullptr || props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
  const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
  const uint32_t node = pw_stream_get_node_id(self->stream_);
  if (output == nullptr || node == SPA_ID_INVALID || std::strtoul(output, nullptr, 10) != node) return;
  if (std::find(self->links_.begin(), self->links_.end(), id) == self->links_.end()) self->links_.push_back(id);
}

void PipeWireCamera::onGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<PipeWireCamera*>(data);
  auto at = std::find(self->links_.begin(), self->links_.end(), id);
  if (at == self->links_.end()) return;
  self->links_.erase(at);
  if (!self->links_.empty()) return;
  // The last reader's link is gone: every size again, for a reader that asks for another one.
  if (self->offeringInUse_) {
    self->offeringInUse_ = false;
    self->publishOffer();
  }
  // An idle node keeps its format, and the next link would be held to it whatever the offer;
  // suspended, the node drops it (onParamChanged is told) and the next reader gets its size.
  const uint32_t node = pw_stream_get_node_id(self->stream_);
  if (node == SPA_ID_INVALID || self->negotiated_.width == 0) return;
  auto* proxy = static_cast<pw_node*>(pw_registry_bind(self->registry_, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (proxy == nullptr) return;
  const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
  pw_node_send_command(proxy, &suspend);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
}

void PipeWireCamera::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireCamera*>(data);
  if (id != SPA_PARAM_Format) return;
  if (param == nullptr) {
    // No reader holds a format any more: offer every size again.
    self->negotiated_ = PictureFormat{};
    if (self->offeringInUse_) {
      self->offeringInUse_ = false;
      self->publishOffer();
    }
    return;
  }
  ConsumerFormat asked;
  const FormatVerdict verdict = readConsumerFormat(param, self->offeredFps_, asked);
  if (verdict != FormatVerdict::Accepted) {
    // Nothing is sent in a format that cannot be delivered; the node stays usable for the
    // next reader.
    logLine("camera slot=%d consumer format %s", self->slot_,
            verdict == FormatVerdict::NotRawVideo ? "not understood" : "refused: not deliverable");
    self->negotiated_ = PictureFormat{};
    return;
  }
  const bool same = asked.picture == self->negotiated_ && asked.fps == self->negotiatedFps_;
  self->negotiated_ = asked.picture;
  self->negotiatedFps_ = asked.fps;
  self->bufferLayout_ = consumerLayout(asked.picture);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  std::vector<const spa_pod*> params = buildCameraBuffers(b, self->bufferLayout_);
  pw_stream_update_params(self->stream_, params.data(), uint32_t(params.size()));
  if (!same || !self->offeringInUse_) {
    // A later reader must take the format in use rather than ask for one the node cannot
    // give it at the same time. This comes while the link is still negotiating, before it
    // has buffers, so its renegotiation costs the reader nothing.
    self->offeringInUse_ = true;
    self->publishOffer();
  }
  self->listener_.cameraAsks(asked.picture.width, asked.picture.rows, asked.fps);
}

void PipeWireCamera::publishOffer() {
  uint8_t buffer[4096];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  CameraOffer offer;
  offer.layout = offered_.layout;
  if (offeringInUse_ && negotiated_.width != 0 && negotiated_.layout == offered_.layout) {
    offer.fps = negotiatedFps_;
    offer.sizes = {Size{negotiated_.width, negotiated_.rows}};
    offer.range = false;
  } else {
    offer.fps = offeredFps_;
    offer.sizes = fixedSizes(Size{offered_.width, offered_.rows}, extraSizes_, offered_.layout);
  }
  std::vector<const spa_pod*> params = buildCameraOffer(b, offer);
  if (stream_ == nullptr || params.empty()) return;
  if (pw_stream_get_state(stream_, nullptr) != PW_STREAM_STATE_UNCONNECTED) {
    pw_stream_update_params(stream_, params.data(), uint32_t(params.size()));
    return;
  }
  pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params.data(),
                    uint32_t(params.size()));
}

void PipeWireCamera::offerFormats(const PictureFormat& offer, float fps) {
  offered_ = offer;
  offeredFps_ = fps;
  offeringInUse_ = false;
  publishOffer();
}

void PipeWireCamera::offerSizes(const std::vector<Size>& sizes) {
  session_.lock();
  if (sizes != extraSizes_) {
    extraSizes_ = sizes;
    if (stream_ != nullptr && !offeringInUse_) publishOffer();
  }
  session_.unlock();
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
    // The readers' links tell when the last one has left; the node's state does not.
    registry_ = pw_core_get_registry(session_.core(), PW_VERSION_REGISTRY, 0);
    if (registry_ != nullptr) {
      static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PipeWireCamera::onGlobal;
        e.global_remove = &PipeWireCamera::onGlobalRemove;
        return e;
      }();
      spa_zero(registryHook_);
      pw_registry_add_listener(registry_, &registryHook_, &registryEvents, this);
    }
    offerFormats(offer, fps);
  }
  session_.unlock();
  return stream_ != nullptr;
}

void PipeWireCamera::destroy() {
  if (stream_ == nullptr) return;
  session_.lock();
  if (registry_ != nullptr) {
    spa_hook_remove(&registryHook_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  links_.clear();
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
        format.layout != negotiated_.layout) {
      result = Push::OtherFormat;
    } else if (pw_buffer* b = pending_ != nullptr ? pending_ : pw_stream_dequeue_buffer(stream_)) {
      pending_ = nullptr;
      const size_t written =
          fillVideoBuffer(b->buffer, data, length, format, bufferLayout_, sequence_++);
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
  if (self->consumer_.exchange(streaming) == streaming) return;
  if (!streaming) {
    const JitterBuffer::Counts counts = self->buffer_.counts();
    logLine("microphone slot=%d consumer=0 after %llu samples, at most %zu ms queued (%llu underruns, %llu "
            "samples trimmed in all)",
            self->slot_, (unsigned long long)self->samplesOut_.load(), counts.peakSamples * 1000 / kSampleRate,
            (unsigned long long)counts.underruns, (unsigned long long)counts.trimmedSamples);
    return;
  }
  logLine("microphone slot=%d consumer=1", self->slot_);
  // What piled up while nobody listened is old: a new reader starts with fresh sound,
  // instead of the engine shortening it sample by sample for seconds.
  self->buffer_.clear();
  self->samplesOut_ = 0;
  self->startNs_ = monotonicNs();
  self->triggered_ = 0;
  self->driving_ = -1;
  self->cycleBusy_ = false;
  self->armTimer(self->startNs_);
}

void PipeWireMicrophone::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireMicrophone*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  // Enough buffers that a reader late by a few cycles still finds each one as it was written.
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(16, 8, 32),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_CHOICE_RANGE_Int(8192, 2048, 65536),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int32_t(sizeof(int16_t)))))};
  pw_stream_update_params(self->stream_, params, 1);
}

void PipeWireMicrophone::armTimer(uint64_t atNs) {
  if (timer_ == nullptr) return;
  timespec value{time_t(atNs / 1'000'000'000ull), long(atNs % 1'000'000'000ull)};
  if (atNs == 0) value.tv_nsec = 1;  // zero would disarm it
  timespec none{0, 0};
  pw_loop_update_timer(session_.loop(), timer_, &value, &none, true);
}

void PipeWireMicrophone::onTimer(void* data, uint64_t) {
  auto* self = static_cast<PipeWireMicrophone*>(data);
  if (self->stream_ == nullptr || !self->consumer_.load()) return;
  const int driving = pw_stream_is_driving(self->stream_) ? 1 : 0;
  if (driving != self->driving_) {
    self->driving_ = driving;
    logLine("microphone slot=%d %s", self->slot_, driving ? "drives its graph" : "follows another driver");
  }
  if (driving == 0) {
    // Another driver paces the graph; should it leave, the count starts again from then.
    self->startNs_ = monotonicNs();
    self->triggered_ = 0;
    self->armTimer(self->startNs_ + 20'000'000ull);
    return;
  }
  const uint64_t now = monotonicNs();
  if (self->cycleBusy_.load() && now - self->cycleStartNs_ < kCycleGiveUpNs) {
    // A reader has not finished the last cycle: starting the next would make it lose one.
    // The sound waits in the jitter buffer; the cycles catch up once it is done.
    self->armTimer(now + kCycleRetryNs);
    return;
  }
  self->cycleBusy_ = true;
  self->cycleStartNs_ = now;
  pw_stream_trigger_process(self->stream_);
  // The next cycle is due when the samples asked for so far have played, counted from the
  // reader's start, so the rate stays exact whatever the timer's wake-ups do.
  self->triggered_ += self->cycleSamples_.load();
  self->armTimer(self->startNs_ + self->triggered_ * 1'000'000'000ull / kSampleRate);
}

void PipeWireMicrophone::onTriggerDone(void* data) {
  // On PipeWire's real-time thread: every node of the graph has had its cycle.
  static_cast<PipeWireMicrophone*>(data)->cycleBusy_ = false;
}

void PipeWireMicrophone::onProcess(void* data) {
  // On PipeWire's real-time thread.
  auto* self = static_cast<PipeWireMicrophone*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
  if (b == nullptr) return;
  const size_t samples = fillAudioBuffer(b->buffer, b->requested != 0 ? b->requested : kCycleSamples, self->buffer_);
  pw_stream_queue_buffer(self->stream_, b);
  if (samples == 0) return;
  self->cycleSamples_ = samples;
  self->samplesOut_ += samples;
}

bool PipeWireMicrophone::create() {
  destroy();
  const std::string name = nodeName(slot_);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_MEDIA_CLASS,
                                           "Audio/Source", PW_KEY_NODE_NAME, name.c_str(),
                                           PW_KEY_NODE_DESCRIPTION, kSlotNames[size_t(slot_)].microphoneName,
                                           PW_KEY_NODE_LATENCY, kMicrophoneLatency, nullptr);
  session_.lock();
  stream_ = pw_stream_new(session_.core(), name.c_str(), props);
  if (stream_ != nullptr) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireMicrophone::onState;
      e.process = &PipeWireMicrophone::onProcess;
      e.param_changed = &PipeWireMicrophone::onParamChanged;
      e.trigger_done = &PipeWireMicrophone::onTriggerDone;
      return e;
    }();
    spa_zero(listenerHook_);
    pw_stream_add_listener(stream_, &listenerHook_, &events, this);
    timer_ = pw_loop_add_timer(session_.loop(), &PipeWireMicrophone::onTimer, this);
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = kSampleRate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // A driver of its own: a graph that reads the camera too must not run the microphone at
    // the picture rate.
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params,
                      1);
  }
  session_.unlock();
  return stream_ != nullptr;
}

void PipeWireMicrophone::destroy() {
  if (stream_ == nullptr) return;
  session_.lock();
  if (timer_ != nullptr) {
    pw_loop_destroy_source(session_.loop(), timer_);
    timer_ = nullptr;
  }
  spa_hook_remove(&listenerHook_);
  pw_stream_destroy(stream_);
  stream_ = nullptr;
  consumer_ = false;
  session_.unlock();
}

}  // namespace engine::devices
