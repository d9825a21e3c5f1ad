#pragma once
// The note of the first failure met, kept across runs until a phone collects it.

#include <cstdint>
#include <string_view>

namespace engine {

class PhoneLink;

// Stores "we:<place>:<code>" unless a record is already there. Never fails.
void writeErrorRecord(std::string_view place, int32_t code);

// Sends the stored record to the phone as an ErrorReport and deletes it.
void reportErrorRecord(PhoneLink& link);

}  // namespace engine
