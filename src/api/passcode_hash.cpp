/*
 * Folds a passcode's bytes one by one into a 64-bit number.
 */
#include "api/passcode_hash.h"

namespace engine {

uint64_t passcodeHash(const char* passcode) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char* p = passcode; *p != '\0'; ++p) {
    // Byte 0xE9 enters as 0xFFFFFFFFFFFFFFE9, whether plain char is signed or not.
    h ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace engine
