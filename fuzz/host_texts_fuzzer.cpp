// Texts a host hands in: a phone's address for a connect by address, a phone's idText for a
// selection, a passcode.

#include <arpa/inet.h>

#include <cctype>
#include <memory>
#include <string>

#include "api/passcode_hash.h"
#include "directory/phone_selection.h"
#include "engine/address_probe.h"
#include "fuzz_support.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at a zero byte for the C forms
  if (auto a = parsePhoneAddress(text.c_str())) {
    if (a->literal) {
      FUZZ_CHECK(a->address.ss_family == AF_INET || a->address.ss_family == AF_INET6);
    } else {
      // A host name goes to the resolver as it is: one DNS name, nothing a port or a
      // bracket could hide in.
      FUZZ_CHECK(a->address.ss_family == AF_UNSPEC);
      FUZZ_CHECK(!a->host.empty() && a->host.size() <= 253);
      for (char c : a->host) FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    }
    FUZZ_CHECK(a->streamPort != 0 && a->infoPort != 0);
  }
  passcodeHash(text.c_str());

  PhoneEntries entries;
  for (int32_t kind : {2, 7, 3}) {
    auto e = std::make_unique<PhoneEntry>();
    e->kind = kind;
    e->id.bytes[0] = uint8_t(kind);
    e->id.bytes[3] = 0x80;  // a negative idText
    entries.push_back(std::move(e));
  }
  if (auto id = findPhoneByIdText(entries, text)) FUZZ_CHECK(id->bytes[0] == 2 || id->bytes[0] == 7);
  return 0;
}
