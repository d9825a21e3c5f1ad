/*
 * Wraps dlopen, dlsym and dlclose, tying the loaded library to its owner's lifetime; pointers from
 * symbol must not be used after that.
 */
#include "common/platform/net/dynamic_library.h"

#include <dlfcn.h>

namespace engine {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const char* fileName) {
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::openBonjour() { return open("libdns_sd.so.1"); }

DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace engine
