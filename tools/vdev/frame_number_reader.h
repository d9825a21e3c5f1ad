#pragma once
// Reads the frame number that the phone simulator's test picture carries, when the test
// media library is part of the build.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "picture_format.h"

namespace engine::vdev {

using namespace engine::devices;  // the device side shared with the daemon

class FrameNumberReader {
 public:
  static bool available();

  // Size of the phone's pictures, when known: the placement of a letterboxed picture
  // follows from it. Without it a few common shapes are tried.
  void setSource(int32_t width, int32_t height);

  std::optional<uint32_t> read(const uint8_t* data, size_t length, const PictureFormat& format) const;

 private:
  int32_t sourceWidth_ = 0;
  int32_t sourceHeight_ = 0;
};

struct Placement {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Where a sw x sh picture lands in a width x rows output with its aspect kept: narrower
// pictures get bars left and right (width a multiple of 8), flatter ones above and below,
// and shapes within two pixels fill the output.
Placement placePicture(int32_t sw, int32_t sh, int32_t width, int32_t rows);

}  // namespace engine::vdev
