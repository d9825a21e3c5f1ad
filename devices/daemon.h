#pragma once
// The device daemon: every served slot's camera and microphone devices, fed onward to
// PipeWire nodes and v4l2loopback devices.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/ipc/device_server.h"
#include "daemon_options.h"
#include "device_handlers.h"
#include "jitter_buffer.h"
#include "pipewire_nodes.h"
#include "section_camera.h"
#include "slot_port.h"
#include "v4l2_output.h"

namespace engine::devices {

class DaemonSlot : public SlotPort, public CameraNodeListener {
 public:
  DaemonSlot(int slot, const DaemonOptions& options);

  int slot() const override { return slot_; }
  CameraSettings settings() const override;
  void onPicture(const uint8_t* data, size_t length, const PictureFormat& format, std::optional<float> pictureTime,
                 const Recheck* recheck) override;
  uint32_t onAudio(const uint8_t* samples, size_t bytes) override;
  void onFormatList(const SectionFormatEntry* formats, uint32_t count) override;

  void cameraConsumer(bool present) override;
  void cameraAsks(int32_t width, int32_t height, float fps) override;

  void attachCamera(PipeWireCamera* camera);
  bool openV4l2(const std::string& target, VideoDeviceCalls& calls);
  // Called now and then: notices that pictures stopped coming.
  void tick(double now);

  JitterBuffer& jitter() { return jitter_; }

 private:
  const int slot_;
  mutable std::mutex settingsLock_;
  CameraSettings settings_;
  bool pipewireConsumer_ = false;  // these two under settingsLock_
  bool v4l2Active_ = false;

  std::mutex pictureLock_;  // one picture at a time from either path
  PipeWireCamera* camera_ = nullptr;
  std::vector<Size> formatSizes_;  // the engine's format list, offered by the camera node
  std::unique_ptr<V4l2Output> v4l2_;
  bool v4l2Failing_ = false;
  bool flowing_ = false;
  PictureFormat flowFormat_;
  double lastPicture_ = 0;
  uint64_t pictures_ = 0;
  uint64_t sent_ = 0;
  uint64_t refused_ = 0;
  bool mismatch_ = false;
  std::atomic<double> lastPictureSeen_{0};

  JitterBuffer jitter_;
};

class DeviceDaemon {
 public:
  explicit DeviceDaemon(const DaemonOptions& options);
  ~DeviceDaemon();

  // Makes every device; prints "ready". False with the reason logged.
  bool start(VideoDeviceCalls& v4l2Calls);
  // One turn of the main loop: keeps PipeWire connected, watches the slots.
  void tick();
  void stop();

 private:
  struct Slot {
    std::unique_ptr<DaemonSlot> state;
    std::unique_ptr<CameraDevice> camera;
    std::unique_ptr<MicrophoneDevice> microphone;
    std::unique_ptr<DeviceServer> cameraServer;
    std::unique_ptr<DeviceServer> microphoneServer;
    std::unique_ptr<SectionCamera> section;
    std::unique_ptr<PipeWireCamera> pwCamera;
    std::unique_ptr<PipeWireMicrophone> pwMicrophone;
  };
  void connectPipeWire();
  void dropPipeWire();

  DaemonOptions options_;
  std::vector<Slot> slots_;
  std::unique_ptr<PipeWireSession> session_;
  double nextPipeWireTry_ = 0;
  std::string lastPipeWireFailure_;
  bool stopped_ = false;
};

}  // namespace engine::devices
