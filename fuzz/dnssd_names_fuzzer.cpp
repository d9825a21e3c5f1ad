// DNS-SD instance names: the phone id read from any text.

#include <string_view>

#include "discovery/instance_name.h"
#include "fuzz_support.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  PhoneId id = phoneIdFromInstanceName(name);
  // Only the first 32 characters count.
  if (size > kInstanceIdDigits) FUZZ_CHECK(phoneIdFromInstanceName(name.substr(0, kInstanceIdDigits)) == id);
  return 0;
}
