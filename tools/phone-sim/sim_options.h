#pragma once
// Command line of the phone simulator.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_messages.h"

namespace engine::sim {

struct SimOptions {
  Identity identity;
  std::string bind = "127.0.0.1";
  int infoPort = 4697;    // 0: any free port; -1: no info port
  int streamPort = 4699;  // 0: any free port
  uint8_t infoType = kPhoneAnnouncement;
  size_t infoBytes = kAnnouncementSize;
  std::vector<OfferedFormat> formats{{640, 360, 30.0f}, {1280, 720, 30.0f}, {1920, 1080, 30.0f}};
  bool hevc = false;
  std::optional<uint32_t> width, height;
  std::optional<float> fps;
  std::optional<uint64_t> frames;
  bool audio = true;
  double toneHz = 440.0;
  double pingInterval = 0;  // seconds; 0 = no pings
  std::optional<uint64_t> passcodeChallenge;
  std::optional<uint64_t> passcodeKey;
  std::vector<std::vector<uint8_t>> reports;  // sent in order, reportDelay after connecting
  double reportDelay = 0;
  std::string announceInterface;
  bool announceOnce = false;
  double exitAfter = 0;  // seconds; 0 = run until signalled
  bool timingDetail = false;
  int gop = 30;
};

// Parses argv; on error prints the problem and usage to stderr and returns nullopt.
std::optional<SimOptions> parseSimOptions(int argc, char** argv);

}  // namespace engine::sim
