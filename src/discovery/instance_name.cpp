/*
 * Decodes the leading hex digits of an instance name into a PhoneId, and builds and checks whole
 * record names.
 */
#include "discovery/instance_name.h"

namespace engine {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PhoneId phoneIdFromInstanceName(std::string_view name) {
  PhoneId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    int value = 0;
    for (size_t k = 2 * i; k < 2 * i + 2 && k < name.size(); ++k) {
      int digit = hexValue(name[k]);
      // Ends this byte only. The next one starts at its own pair, so "7x41" gives 0x07, then 0x41.
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    id.bytes[i] = uint8_t(value);
  }
  return id;
}

std::string recordName(std::string_view instance, std::string_view type, std::string_view domain) {
  std::string name;
  name.reserve(instance.size() + type.size() + domain.size() + 2);
  name.append(instance).append(".").append(type).append(".").append(domain);
  return name;
}

bool resolvableRecordName(std::string_view name) {
  // The size test comes first, so index 32 is read only when it exists.
  return name.size() > kInstanceIdDigits && name[kInstanceIdDigits] == '.';
}

}  // namespace engine
