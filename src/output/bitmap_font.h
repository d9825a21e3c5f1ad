#pragma once

#include <cstdint>

namespace engine {

// An 8-row ASCII font of our own, so that text shows on machines without any fonts.
// A glyph has 5 columns of ink in a cell of kGlyphWidth; rows 0..6 hold capitals, row 7 descenders.
inline constexpr int kGlyphWidth = 6;
inline constexpr int kGlyphHeight = 8;

// The glyph's rows top to bottom, bit 7 the leftmost column. Characters outside 32..126 show as '?'.
const uint8_t* glyphRows(char c);

}  // namespace engine
