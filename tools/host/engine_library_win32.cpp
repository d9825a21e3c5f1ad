#include <objbase.h>
#include <windows.h>

#include "engine_library.h"

// Found beside this program by the usual DLL search.
std::string EngineLibrary::defaultPath() { return "engine.dll"; }

std::unique_ptr<EngineLibrary> EngineLibrary::open(const std::string& path, std::string& error) {
  // The library expects COM ready on the thread that opens slot 0: the host's main thread,
  // which also loads it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HMODULE handle = LoadLibraryA(path.c_str());
  if (!handle) {
    error = "LoadLibrary(" + path + ") failed with " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<EngineLibrary>(new EngineLibrary(reinterpret_cast<void*>(handle)));
}

// The library stays loaded until the process ends: what it keeps for the whole process
// (and a leak checker's view of it) must outlive this object.
EngineLibrary::~EngineLibrary() = default;

void* EngineLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// The preview exports keep their stdcall decoration: "_SetSize@8", "_Render@0", ...
void* EngineLibrary::previewSymbol(const char* name, int argumentBytes) const {
  std::string decorated = std::string("_") + name + "@" + std::to_string(argumentBytes);
  return symbol(decorated.c_str());
}
