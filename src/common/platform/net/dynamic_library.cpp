#include "common/platform/net/dynamic_library.h"

#include <dlfcn.h>

namespace engine {

const char* const kBonjourLibraryName = "libdns_sd.so.1";

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const char* fileName) {
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace engine
