#include <dlfcn.h>
#include <unistd.h>

#include "engine_library.h"

// The library installed beside this program (bin/../lib) when there is one, else the one built
// with it.
std::string EngineLibrary::defaultPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, size_t(n));
    dir.erase(dir.rfind('/') + 1);
    std::string installed = dir + ENGINE_INSTALLED_LIBRARY;
    if (access(installed.c_str(), R_OK) == 0) return installed;
  }
  return ENGINE_LIBRARY_PATH;
}

std::unique_ptr<EngineLibrary> EngineLibrary::open(const std::string& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = dlerror();
    return nullptr;
  }
  return std::unique_ptr<EngineLibrary>(new EngineLibrary(handle));
}

// The library stays loaded until the process ends: what it keeps for the whole process
// (and a leak checker's view of it) must outlive this object.
EngineLibrary::~EngineLibrary() = default;

void* EngineLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

// ELF has no stdcall decoration: the preview exports are "_SetSize", "_Render", ...
void* EngineLibrary::previewSymbol(const char* name, int) const {
  return dlsym(handle_, (std::string("_") + name).c_str());
}
