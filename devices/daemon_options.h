#pragma once
// Command line of the device daemon.

#include <cstdint>
#include <string>
#include <vector>

#include "slot_port.h"

namespace engine::devices {

struct V4l2Target {
  int slot = 0;
  std::string target;  // a device path or a card label
};

struct DaemonOptions {
  std::vector<int> slots = {0, 1, 2, 3};
  bool sectionPath = true;  // false: pictures come by control calls
  bool pipewire = true;
  std::vector<V4l2Target> v4l2;
  // What the devices ask the engine for until an application asks for something else.
  int32_t width = 1280;
  int32_t height = 720;
  float fps = 30.0f;
  int32_t layout = 1;
  double retrySeconds = 2.0;  // between attempts to reach PipeWire
  DeviceAnswers answers;
};

// Parses argv[1..]: false with a one-line reason on a bad option; help set for --help.
bool parseDaemonOptions(int argc, const char* const* argv, DaemonOptions& out, std::string& error, bool& help);

const char* daemonUsage();

}  // namespace engine::devices
