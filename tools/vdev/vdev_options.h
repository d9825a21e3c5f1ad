#pragma once
// Command line of the virtual camera and microphone tool.

#include <cstdint>
#include <string>
#include <vector>

#include "option_values.h"
#include "slot_port.h"

namespace engine::vdev {

// The device side's code lives with the device daemon; this tool is a test front end to it.
using namespace engine::devices;

enum class Mode { Section, Device };

struct VdevOptions : DeviceAnswers {
  Mode mode = Mode::Section;
  std::vector<int> slots = {0, 1, 2, 3};
  // What the application that opens the camera asks for.
  int32_t width = 640;
  int32_t height = 360;  // section mode: a negative height asks for bottom-up rows
  float fps = 30.0f;
  int32_t layout = 1;
  bool consumer = true;
  int32_t controlValue = 0;
  int32_t controlSwitch = 0;
  bool cameraMissing = false;
  bool micMissing = false;
  double micDrainHz = 48000.0;
  // Output.
  std::string pngPath;
  std::string wavPath;
  double statsInterval = 1.0;  // 0: only on request
  // Size of the pictures the phone sends, when known: lets frame numbers be read from
  // letterboxed pictures.
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
};

// Parses argv[1..]. False with a one-line reason in error on a bad or unknown option or a
// stray argument; help is set for --help.
bool parseVdevOptions(int argc, const char* const* argv, VdevOptions& out, std::string& error, bool& help);

const char* vdevUsage();

// "name.png" with several slots becomes "name-<slot>.png"; "{slot}" in a path is replaced.
std::string slotPath(const std::string& path, int slot, bool severalSlots);

// Parses a whole decimal number within [lo, hi].
using devices::parseInteger;
bool parseNumber(const std::string& text, double lo, double hi, double& out);
bool parseOnOff(const std::string& text, bool& out);

}  // namespace engine::vdev
