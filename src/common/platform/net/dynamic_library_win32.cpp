#include "common/platform/net/dynamic_library.h"

#include <windows.h>

#include <string>

namespace engine {

namespace {

HMODULE loadFromFolder(std::string folder, const char* fileName) {
  if (folder.empty()) return nullptr;
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  // A full path: only that file; its own dependencies are looked for beside it first.
  return LoadLibraryExA((folder + fileName).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

std::string systemFolder() {
  char path[MAX_PATH];
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::string(path, n) : std::string();
}

// The folder Bonjour's installer names in the registry.
std::string bonjourFolder() {
  char path[MAX_PATH];
  DWORD size = sizeof(path);
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Apple Inc.\\Bonjour", "InstallDir",
                   RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
    return {};
  return std::string(path);
}

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const char* fileName) {
  // The application's folder and the system folder: never the current folder or PATH.
  HMODULE handle = LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  // A system without the search flags refuses them: the system folder by full path.
  if (handle == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
    handle = loadFromFolder(systemFolder(), fileName);
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::openBonjour() {
  const char* const name = "dnssd.dll";
  HMODULE handle = loadFromFolder(systemFolder(), name);
  if (handle == nullptr) handle = loadFromFolder(bonjourFolder(), name);
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* DynamicLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace engine
