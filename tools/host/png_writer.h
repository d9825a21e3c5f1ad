#pragma once
// Writes 8-bit RGB PNG files from 32-bit B, G, R, X rows.

#include <cstdint>
#include <string>

// False when the file cannot be written.
bool writePngFromBgrx(const std::string& path, const uint8_t* pixels, int32_t pitch,
                      uint32_t width, uint32_t height);
