#pragma once

#include <cstdint>
#include <string>

namespace engine::vdev {

// Writes width x height RGB rows (top row first) as an 8-bit truecolour PNG.
bool writePng(const std::string& path, const uint8_t* rgb, int width, int height);

}  // namespace engine::vdev
