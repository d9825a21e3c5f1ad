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
  // Picture numbers from the system clock (milliseconds, modulo 2^24) instead of counting from 0,
  // so that the pictures of every simulator and connection come in one order.
  bool clockNumbers = false;
  // Faults a phone can show.
  double stopReadingAfter = -1;      // seconds after connecting: read nothing more from the engine
  double stopSendingAfter = -1;      // seconds after connecting: send nothing more, stay connected
  std::optional<uint64_t> dieInFrame;  // exit at once halfway through sending this video picture
};

enum class ParseResult { Ok, Help, Bad };

// Parses argv (getopt_long; options may be abbreviated, values given as "--opt v" or
// "--opt=v"). Bad: `error` holds a one-line reason.
ParseResult parseSimOptions(int argc, char** argv, SimOptions& out, std::string& error);

// Every option, one per line.
const char* simUsage();

}  // namespace engine::sim
