#pragma once
// The tools' one PNG writer (libpng): 8-bit RGB files from RGB or B, G, R, X rows.

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::png {

// width x height RGB rows, top row first, rows packed (3 * width bytes apart).
// False when the size is empty or the file cannot be written.
bool writePngRgb(const std::string& path, const uint8_t* rgb, int width, int height);

// Rows of 4-byte B, G, R, X pixels "pitch" bytes apart (a locked surface).
bool writePngBgrx(const std::string& path, const uint8_t* pixels, size_t pitch, int width, int height);

}  // namespace engine::png
