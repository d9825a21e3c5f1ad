#pragma once

#include <string_view>

#include "common/phone_id.h"

namespace engine {

inline constexpr size_t kInstanceIdDigits = 32;

// The PhoneId spelled by the first 32 characters of a DNS-SD instance name, two hex digits
// per byte, high digit first. A pair reads as far as its hexadecimal prefix goes ("7x" is 7,
// "x7" is 0); characters past the 32nd, or missing ones, play no part.
PhoneId phoneIdFromInstanceName(std::string_view name);

}  // namespace engine
