// Loads engine.dll, lets its USB watcher find a phone (the fake adb.exe lists one, this program
// answers its probe) and make its hidden window, hands that window a resume notice and sees the
// watcher act on it, ends the library and frees it; then the same again. The second load is
// kept off the first one's addresses, so a window class left behind by the first would point
// into memory no longer mapped.
//   reload_host <engine.dll> <folder of the fake adb.exe>; exit status 0 when both rounds pass.
// Listens on 127.0.0.1:4600, the watcher's first forwarded port: run it in a network namespace.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr wchar_t kClassName[] = L"szAppNamee";

using Initialize = void (*)(int32_t, void (*)(int32_t, int32_t));
using Uninitialize = void (*)(uint32_t);

void onStatus(int32_t, int32_t) {}

// The phone behind the forwarded port: every probe gets an announcement (type 1, no body), so
// the phone stays known and is forwarded again only when the watcher starts afresh.
std::atomic<int> probesAnswered{0};

bool startPhone() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4600);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0)
    return false;
  std::thread([listener] {
    for (;;) {
      SOCKET peer = accept(listener, nullptr, nullptr);
      if (peer == INVALID_SOCKET) return;
      const char announcement[4] = {4, 0, 0, 1};
      if (send(peer, announcement, sizeof announcement, 0) == sizeof announcement) probesAnswered.fetch_add(1);
      char buffer[256];
      while (recv(peer, buffer, sizeof buffer, 0) > 0) {
      }
      closesocket(peer);
    }
  }).detach();
  return true;
}

bool fail(int round, const char* what) {
  std::printf("round %d: %s\n", round, what);
  return false;
}

uint32_t imageSize(HMODULE module) {
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

int forwardsIn(const std::string& log) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("<forward><tcp:") != std::string::npos) ++n;
  return n;
}

// Polls for up to seconds; true once done() holds.
template <typename Done>
bool waitFor(int seconds, Done done) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

bool runRound(int n, const char* library, const std::string& log, HMODULE& loaded) {
  DeleteFileA(log.c_str());
  HMODULE module = LoadLibraryA(library);
  if (!module) return fail(n, "LoadLibrary failed");
  loaded = module;
  auto initialize = reinterpret_cast<Initialize>(reinterpret_cast<void*>(GetProcAddress(module, "EInitialize")));
  auto uninitialize = reinterpret_cast<Uninitialize>(reinterpret_cast<void*>(GetProcAddress(module, "EUninitialize")));
  if (!initialize || !uninitialize) return fail(n, "exports missing");
  initialize(1, onStatus);

  // The watcher has listed the phone, forwarded its two ports, probed it, and made its window.
  const int answered = probesAnswered.load();
  HWND window = nullptr;
  if (!waitFor(60, [&] {
        return forwardsIn(log) >= 2 && probesAnswered.load() > answered &&
               (window = FindWindowW(kClassName, nullptr)) != nullptr;
      }))
    return fail(n, "the phone was not forwarded and probed, or there is no hidden window");
  auto base = reinterpret_cast<uintptr_t>(module);
  auto procedure = static_cast<uintptr_t>(GetWindowLongPtrW(window, GWLP_WNDPROC));
  if (procedure < base || procedure >= base + imageSize(module))
    return fail(n, "the window's procedure is not in the loaded library");
  if (reinterpret_cast<HMODULE>(GetClassLongPtrW(window, GCLP_HMODULE)) != module)
    return fail(n, "the window class is not the library's");

  // After a resume the watcher forgets its phones and forwards the one it finds again.
  SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  if (!waitFor(60, [&] { return forwardsIn(log) >= 4; })) return fail(n, "the resume notice was not seen");

  uninitialize(0);
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  if (GetClassInfoExW(module, kClassName, &info)) return fail(n, "the window class outlived the library's end");
  std::printf("round %d: ok\n", n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::ostringstream dirName;
  dirName << temp << "reload-host-" << GetCurrentProcessId();
  std::string dir = dirName.str();
  CreateDirectoryA(dir.c_str(), nullptr);
  {
    std::ofstream devices(dir + "\\devices", std::ios::binary);
    devices << "List of devices attached\r\nR58M123\tdevice\r\n\r\n";
  }
  SetEnvironmentVariableA("FAKE_ADB_DIR", dir.c_str());
  char path[32768];
  DWORD length = GetEnvironmentVariableA("PATH", path, sizeof path);
  char adbFolder[MAX_PATH];
  if (GetFullPathNameA(argv[2], MAX_PATH, adbFolder, nullptr) == 0) return 2;
  std::string newPath = std::string(adbFolder) + ";" + (length > 0 && length < sizeof path ? path : "");
  SetEnvironmentVariableA("PATH", newPath.c_str());

  if (!startPhone()) {
    std::printf("cannot listen on 127.0.0.1:4600\n");
    return 1;
  }
  const std::string log = dir + "\\log";
  int status = 0;
  for (int n = 1; n <= 2 && status == 0; ++n) {
    HMODULE module = nullptr;
    if (!runRound(n, argv[1], log, module)) status = 1;
    if (!module) break;
    uintptr_t base = reinterpret_cast<uintptr_t>(module);
    SIZE_T size = imageSize(module);
    FreeLibrary(module);
    if (GetModuleHandleA("engine.dll") != nullptr) {
      std::printf("round %d: the library is still loaded after FreeLibrary\n", n);
      status = 1;
    }
    // Held until the process ends: the next load goes elsewhere.
    VirtualAlloc(reinterpret_cast<void*>(base), size, MEM_RESERVE, PAGE_NOACCESS);
  }
  DeleteFileA(log.c_str());
  DeleteFileA((dir + "\\devices").c_str());
  RemoveDirectoryA(dir.c_str());
  return status;
}
