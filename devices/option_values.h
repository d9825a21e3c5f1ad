#pragma once
// Option and command values shared by the device daemon and its test front end.

#include <cstdint>
#include <string>
#include <vector>

namespace engine::devices {

// A whole decimal number within [lo, hi]; nothing else in the text.
bool parseInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& out);
// "0,2,3": slots 0 to 3, each once, sorted; false for an empty or bad list.
bool parseSlotNumbers(const std::string& text, std::vector<int>& out);

}  // namespace engine::devices
