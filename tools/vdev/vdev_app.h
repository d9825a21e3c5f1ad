#pragma once
// The virtual camera and microphone of every served slot, and the commands that steer
// them at run time.

#include <memory>
#include <string>
#include <vector>

#include "common/platform/ipc/device_server.h"
#include "device_handlers.h"
#include "section_camera.h"
#include "slot_state.h"
#include "vdev_options.h"

namespace engine::vdev {

using namespace engine::devices;  // the device side shared with the daemon

class VdevApp {
 public:
  explicit VdevApp(const VdevOptions& options);
  ~VdevApp();

  // Creates the devices (and sections); prints "ready" when all exist. False on failure
  // with an "error" line printed.
  bool start();
  // One stdin command. False when it asks to quit.
  bool command(const std::string& line);
  void printStats();
  // Stops serving, writes the PNG and WAV files and the last stats lines.
  void finish();

 private:
  struct Slot {
    std::unique_ptr<SlotState> state;
    std::unique_ptr<CameraDevice> camera;
    std::unique_ptr<MicrophoneDevice> microphone;
    std::unique_ptr<DeviceServer> cameraServer;
    std::unique_ptr<DeviceServer> microphoneServer;
    std::unique_ptr<SectionCamera> section;
  };
  Slot* findSlot(int slot);

  VdevOptions options_;
  std::vector<Slot> slots_;
  bool finished_ = false;
};

}  // namespace engine::vdev
