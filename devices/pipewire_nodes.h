#pragma once
// The slots' camera and microphone as PipeWire nodes: one Video/Source and one
// Audio/Source per slot, on one connection to the user's PipeWire.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jitter_buffer.h"
#include "picture_copy.h"
#include "picture_format.h"
#include "pipewire_params.h"
#include "slot_port.h"

#include <pipewire/pipewire.h>

namespace engine::devices {

class PipeWireSession {
 public:
  PipeWireSession();
  ~PipeWireSession();
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  // Connects to the user's PipeWire. False with a reason when it cannot be reached.
  bool connect(std::string& reason);
  void disconnect();
  // False once the connection broke (PipeWire went away).
  bool healthy() const { return core_ != nullptr && !broken_.load(); }

  void lock();
  void unlock();
  pw_core* core() const { return core_; }
  pw_loop* loop() const { return loop_ != nullptr ? pw_thread_loop_get_loop(loop_) : nullptr; }

 private:
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  std::atomic<bool> broken_{false};
};

// Told (on PipeWire's thread) what the applications reading a camera node do.
class CameraNodeListener {
 public:
  virtual ~CameraNodeListener() = default;
  virtual void cameraConsumer(bool present) = 0;
  // The format an application settled on with the node.
  virtual void cameraAsks(int32_t width, int32_t height, float fps) = 0;
};

class PipeWireCamera {
 public:
  PipeWireCamera(PipeWireSession& session, int slot, CameraNodeListener& listener);
  ~PipeWireCamera();
  PipeWireCamera(const PipeWireCamera&) = delete;
  PipeWireCamera& operator=(const PipeWireCamera&) = delete;

  // Makes the node offering this layout: `offer`'s size first, the usual camera sizes, then
  // any size. While an application reads the node, only the format in use is offered, so
  // that a second reader takes that one.
  bool create(const PictureFormat& offer, float fps);
  void destroy();
  // Sizes to offer besides the usual ones (the phone's, once known).
  void offerSizes(const std::vector<Size>& sizes);

  enum class Push { Sent, NoConsumer, NoBuffer, OtherFormat };
  // Hands one picture to the application reading the node. A picture in another layout than
  // the node's makes the node offer that layout again (renegotiation).
  // recheck, when given, tells after the copy whether the source changed under it; such a
  // torn picture is not sent and its buffer is kept for the next one.
  Push push(const uint8_t* data, size_t length, const PictureFormat& format, const SlotPort::Recheck* recheck);
  uint64_t tornCount() const { return torn_; }

  static std::string nodeName(int slot);

 private:
  static void onState(void* data, pw_stream_state oldState, pw_stream_state state, const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);
  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  // Under the loop lock.
  void offerFormats(const PictureFormat& offer, float fps);
  void publishOffer();

  PipeWireSession& session_;
  const int slot_;
  CameraNodeListener& listener_;
  pw_stream* stream_ = nullptr;
  spa_hook listenerHook_{};
  bool streaming_ = false;   // under the loop lock
  // Under the loop lock:
  PictureFormat negotiated_;  // width 0 before a format is settled
  PlaneLayout bufferLayout_;  // how the negotiated format sits in a buffer
  float negotiatedFps_ = 0;
  PictureFormat offered_;
  float offeredFps_ = 30.0f;
  std::vector<Size> extraSizes_;
  bool offeringInUse_ = false;
  pw_registry* registry_ = nullptr;
  spa_hook registryHook_{};
  std::vector<uint32_t> links_;  // the readers' links from this node
  uint64_t sequence_ = 0;
  pw_buffer* pending_ = nullptr;  // dequeued and not sent (its picture tore)
  uint64_t torn_ = 0;
};

class PipeWireMicrophone {
 public:
  PipeWireMicrophone(PipeWireSession& session, int slot, JitterBuffer& buffer);
  ~PipeWireMicrophone();
  PipeWireMicrophone(const PipeWireMicrophone&) = delete;
  PipeWireMicrophone& operator=(const PipeWireMicrophone&) = delete;

  bool create();
  void destroy();
  bool consumer() const { return consumer_.load(); }

  static std::string nodeName(int slot);

 private:
  static void onState(void* data, pw_stream_state oldState, pw_stream_state state, const char* error);
  static void onProcess(void* data);
  static void onTimer(void* data, uint64_t expirations);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onTriggerDone(void* data);
  void armTimer(uint64_t atNs);

  PipeWireSession& session_;
  const int slot_;
  JitterBuffer& buffer_;
  pw_stream* stream_ = nullptr;
  spa_hook listenerHook_{};
  std::atomic<bool> consumer_{false};
  // The node drives its own graph at the sample rate, from the monotonic clock, unless the
  // graph it is in has another driver (a sound card). On the loop's thread:
  spa_source* timer_ = nullptr;
  uint64_t startNs_ = 0;    // when the current reader started
  uint64_t triggered_ = 0;  // samples of the cycles started since
  int driving_ = -1;
  uint64_t cycleStartNs_ = 0;
  // Written on PipeWire's real-time thread:
  std::atomic<uint64_t> cycleSamples_{1024};  // the graph's cycle, as its last request said
  std::atomic<uint64_t> samplesOut_{0};
  std::atomic<bool> cycleBusy_{false};  // a cycle started and not yet done
};

}  // namespace engine::devices
