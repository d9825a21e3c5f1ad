// The exported API from a host that gets it wrong: the input is a sequence of calls on every
// export, with indices out of range, null and overlong texts, null pointers, odd floats and any
// order (a call before EInitialize, a slot used after it was ended, EOpen five times, ...), on a
// fake environment (no devices, no network: connects go to fake links that close at once, and
// a host name resolves to nothing). Callbacks called on the host's own thread call further
// exports, as a host may. Nothing may fault, hang or leak; every slot ends.
//
// Input: a settings byte (bit 0: the virtual camera cannot be set up), then calls: a byte naming
// the export, followed by its arguments.

#include <netdb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api/engine_api.h"
#include "byte_reader.h"
#include "directory/phone_directory.h"
#include "engine/fake_environment.h"
#include "fuzz_support.h"

using namespace engine;

namespace engine {
void resetExportsForTesting();
}

namespace {

fuzz::ByteReader script(nullptr, 0);
std::thread::id hostThread;
int nested = 0;

uint32_t index() {
  const uint8_t b = script.byte();
  return (b & 0x80) ? script.u32() : b % 6;  // 4 and 5 are beyond the table
}
float anyFloat() {
  const uint32_t bits = script.u32();
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Null, a text from the input, or one far longer than any the exports expect.
std::unique_ptr<std::string> text() {
  const uint8_t kind = script.byte();
  if (kind % 4 == 0) return nullptr;
  if (kind % 4 == 3) return std::make_unique<std::string>(size_t(70000) + kind, char('0' + kind % 10));
  return std::make_unique<std::string>(script.text());
}
const char* c(const std::unique_ptr<std::string>& t) { return t ? t->c_str() : nullptr; }

void call(uint8_t op);

// On the host's thread a callback goes on with the script; on a library thread it only looks.
void fromCallback() {
  if (std::this_thread::get_id() != hostThread || nested > 2 || script.empty()) return;
  const uint8_t op = script.byte();
  // The host-thread-only exports are not called from a callback.
  if (op % 24 <= 2) return;
  ++nested;
  call(op);
  --nested;
}
void onStatus(int32_t, int32_t) { fromCallback(); }
void onLog(int32_t, const char* text) {
  FUZZ_CHECK(text != nullptr);
  for (const char* p = text; *p; ++p) FUZZ_CHECK(uint8_t(*p) >= 0x20 && *p != 0x7F);
}
void onButton(int32_t, int32_t, int32_t) { fromCallback(); }
void onVideoSize(int32_t, int32_t, int32_t) {}
void onPhoneListItem(int32_t, int32_t, const char* id, const char* name, int32_t) {
  FUZZ_CHECK(id != nullptr && name != nullptr);
  fromCallback();
}
void onIntQuad(int32_t, int32_t, int32_t, int32_t, int32_t) {}
void onFloatTriple(int32_t, float, float, float, int32_t) {}
void onFloatQuad(int32_t, float, float, float, float) {}
void onFocusDistance(int32_t, int32_t, float) {}
void onTextList(int32_t, const char* t, int32_t) { FUZZ_CHECK(t != nullptr); }
int32_t onChooseResolution(int32_t, const char* r) {
  FUZZ_CHECK(r != nullptr);
  return 3;
}
uint64_t onPasscode(int32_t, const uint8_t* id, const char* name) {
  FUZZ_CHECK(id != nullptr && name != nullptr);
  return 0;
}

void call(uint8_t op) {
  switch (op % 24) {
    case 0: EInitialize(int8_t(script.byte()), (script.byte() & 1) ? onStatus : nullptr); break;
    case 1: EUninitialize(index()); break;
    case 2: EOpen(); break;
    case 3: {
      const uint8_t on = script.byte();
      SetCallback(index(), (on & 1) ? onButton : nullptr, (on & 2) ? onVideoSize : nullptr,
                  (on & 4) ? onPhoneListItem : nullptr, (on & 8) ? onIntQuad : nullptr,
                  (on & 16) ? onFloatTriple : nullptr, (on & 32) ? onFloatQuad : nullptr,
                  (on & 64) ? onIntQuad : nullptr, (on & 128) ? onFocusDistance : nullptr,
                  (on & 1) ? onTextList : nullptr, (on & 2) ? onChooseResolution : nullptr);
      break;
    }
    case 4: SetIdleCallback(index(), (script.byte() & 1) ? onPasscode : nullptr); break;
    case 5: {
      const uint32_t i = index();
      auto t = text();
      ESelectPhone(i, c(t));
      break;
    }
    case 6: {
      // Exactly 16 bytes, so that a read beyond them is caught.
      std::unique_ptr<uint8_t[]> id;
      if (script.byte() & 1) {
        id.reset(new uint8_t[16]);
        std::string b = script.bytes(16);
        std::memset(id.get(), 0, 16);
        std::memcpy(id.get(), b.data(), b.size());
      }
      auto t = text();
      ESetPasscode(id.get(), c(t));
      break;
    }
    case 7: ESetActiveIdx(index()); break;
    case 8: ESetBlank(script.byte()); break;
    case 9: {
      const uint32_t i = index();
      ESetVideoFormat(i, int32_t(script.u32()));
      break;
    }
    case 10: ERefresh(); break;
    case 11: {
      const uint32_t i = index();
      const float x = anyFloat(), y = anyFloat();
      EFocus(i, x, y, script.byte());
      break;
    }
    case 12: {
      const uint32_t i = index();
      const int32_t a = int32_t(script.u32());
      EFocusDistance(i, a, anyFloat());
      break;
    }
    case 13: {
      const uint32_t i = index();
      const int32_t code = int8_t(script.byte());
      ButtonEvent(i, code, int32_t(script.u32()));
      break;
    }
    case 14: {
      const uint32_t i = index();
      auto t = text();
      EConnectAddress(i, c(t));
      break;
    }
    case 15: ESetLogCallback((script.byte() & 1) ? onLog : nullptr); break;
    case 16: {
      // Sizes up to 512 x 512; or one side at or beyond the largest surface, the other small
      // (a surface of 16384 x 16384 would be a gigabyte: the host's own choice, and slow here).
      const uint8_t how = script.byte();
      uint32_t w = script.u16() % 513, h = script.u16() % 513;
      static constexpr uint32_t kEdges[] = {0, 1, 16383, 16384, 16385, 0x7FFFFFFF, 0xFFFFFFFF};
      if (how & 1) {
        w = kEdges[script.byte() % std::size(kEdges)];
        h %= 65;
      }
      if (how & 2) std::swap(w, h);
      _SetSize(w, h);
      break;
    }
    case 17: _SetAlpha(int32_t(script.u32())); break;
    case 18: _SetNumDesiredSamples(script.u32()); break;
    case 19: _SetAdapter(EnginePoint{int32_t(script.u32()), int32_t(script.u32())}); break;
    case 20: {
      EngineSurface* surface = nullptr;
      if (script.byte() & 1) {
        _GetBackBufferNoRef(nullptr);
        break;
      }
      if (_GetBackBufferNoRef(&surface) != ENGINE_S_OK || surface == nullptr) break;
      EngineSurfaceDesc desc{};
      FUZZ_CHECK(surface->lpVtbl->GetDesc(surface, &desc) == ENGINE_S_OK);
      EngineLockedRect locked{};
      const EngineRect rect{int32_t(int8_t(script.byte())), int32_t(int8_t(script.byte())),
                            int32_t(int16_t(script.u16())), int32_t(int16_t(script.u16()))};
      const uint8_t lock = script.byte();
      if (surface->lpVtbl->LockRect(surface, (lock & 2) ? nullptr : &locked, (lock & 1) ? &rect : nullptr,
                                    ENGINE_LOCK_READONLY) == ENGINE_S_OK) {
        // What a lock gives is readable to the end of its rows.
        if (!(lock & 1) && desc.width > 0 && desc.height > 0) {
          const uint8_t* last = static_cast<const uint8_t*>(locked.bits) +
                                int64_t(locked.pitch) * (desc.height - 1) + int64_t(desc.width) * 4 - 1;
          volatile uint8_t edge = *last;
          (void)edge;
        }
        surface->lpVtbl->UnlockRect(surface);
      }
      surface->lpVtbl->UnlockRect(surface);  // once more than locked
      break;
    }
    case 21: _Render(); break;
    case 22: _Destroy(); break;
    default: {  // a phone appears on the network
      PhoneId id{};
      id.bytes[0] = uint8_t(1 + script.byte() % 3);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto name = text();
      phoneDirectory().phoneFound(id, 2, name ? name->c_str() : "", reinterpret_cast<sockaddr*>(&a), htons(4699));
      break;
    }
  }
}

}  // namespace

// Name lookups stay in the process: no name resolves.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_NONAME;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Slots, their threads and the preview come and go unevenly within an input, so that a leak
  // search of the whole heap followed many inputs (a sixth of the time); leaks are searched for
  // once, at exit.
  fuzz::defaultFlag(argc, argv, "-detect_leaks=0");
  fuzz::makePrivateWorld("exports");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::FakeEnvironment env;
  script = fuzz::ByteReader(data, size);
  hostThread = std::this_thread::get_id();
  env.cameraSetUpResult = (script.byte() & 1) ? -3 : 0;
  // A probe's connection closes at once, on the probe's thread, as a phone that is not there.
  env.afterStart = [](testing::FakeLink& link) { link.listener()->linkClosed(link); };
  setEngineEnvironment(&env);
  // The preview starts small: its default surface is a block of megabytes, which the sanitizer
  // makes anew for every input at a cost near a millisecond. Sizes are the input's from here.
  _SetSize(160, 90);
  for (int calls = 0; !script.empty() && calls < 100; ++calls) call(script.byte());
  script = fuzz::ByteReader(nullptr, 0);
  for (uint32_t i = 0; i < 4; ++i) EUninitialize(i);
  _Destroy();
  ESetLogCallback(nullptr);
  resetExportsForTesting();
  phoneDirectory().clear();
  setEngineEnvironment(nullptr);
  return 0;
}
