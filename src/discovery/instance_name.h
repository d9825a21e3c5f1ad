#pragma once

#include <string>
#include <string_view>

#include "common/phone_id.h"

namespace engine {

inline constexpr size_t kInstanceIdDigits = 32;

// The PhoneId spelled by the first 32 characters of a DNS-SD instance name, two hex digits
// per byte, high digit first. A pair reads as far as its hexadecimal prefix goes ("7x" is 7,
// "x7" is 0); characters past the 32nd, or missing ones, play no part.
PhoneId phoneIdFromInstanceName(std::string_view name);

// The whole record name of an instance, "<instance>.<type>.<domain>".
std::string recordName(std::string_view instance, std::string_view type, std::string_view domain);
// Whether the system back end resolves a record: a name of at least 33 characters whose 33rd
// is '.', i.e. an instance of exactly 32 characters, or one with a '.' right after them.
bool resolvableRecordName(std::string_view name);

}  // namespace engine
