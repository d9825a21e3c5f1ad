#include <dlfcn.h>

#include "engine_library.h"

std::unique_ptr<EngineLibrary> EngineLibrary::open(const std::string& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = dlerror();
    return nullptr;
  }
  return std::unique_ptr<EngineLibrary>(new EngineLibrary(handle));
}

EngineLibrary::~EngineLibrary() { dlclose(handle_); }

void* EngineLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

// ELF has no stdcall decoration: the preview exports are "_SetSize", "_Render", ...
void* EngineLibrary::previewSymbol(const char* name, int) const {
  return dlsym(handle_, (std::string("_") + name).c_str());
}
