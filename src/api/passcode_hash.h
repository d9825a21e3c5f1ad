#pragma once

#include <cstdint>

namespace engine {

// 64-bit FNV-1a over the text up to its zero byte, except that each byte is taken as a
// signed char and sign-extended before it is combined. Phones already paired hold hashes
// made this way, so the quirk stays.
uint64_t passcodeHash(const char* passcode);

}  // namespace engine
