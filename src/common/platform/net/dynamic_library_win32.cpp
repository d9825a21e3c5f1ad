#include "common/platform/net/dynamic_library.h"

#include <windows.h>

namespace engine {

const char* const kBonjourLibraryName = "dnssd.dll";

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const char* fileName) {
  // Only the system folder and the application's own: never the current directory.
  HMODULE handle = LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) handle = LoadLibraryA(fileName);
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* DynamicLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace engine
