/*
 * Strict parsing of numbers and slot lists: results are built in locals and stored after the
 * checks, so refused text leaves the caller's value unchanged.
 */
#include "option_values.h"

#include <algorithm>
#include <charconv>

namespace engine::devices {

bool parseInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading space or plus sign; p != end refuses 12x.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseSlotNumbers(const std::string& text, std::vector<int>& out) {
  std::vector<int> slots;
  size_t start = 0;
  // The <= lets the empty piece after a trailing comma be parsed and refused, as in "0,2,".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    int64_t v = 0;
    if (!parseInteger(text.substr(start, comma - start), 0, 3, v)) return false;
    if (std::find(slots.begin(), slots.end(), int(v)) == slots.end()) slots.push_back(int(v));
    start = comma + 1;
  }
  std::sort(slots.begin(), slots.end());
  out = slots;
  return !out.empty();
}

}  // namespace engine::devices
