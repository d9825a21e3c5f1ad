#pragma once
// A shared library opened at run time. Symbols are looked up by name.

#include <memory>

// The calling convention of the system's C libraries loaded at run time (stdcall on 32-bit
// Windows, where Bonjour's entry points and callbacks use it).
#if defined(_WIN32)
#define ENGINE_LIBRARY_CALL __stdcall
#else
#define ENGINE_LIBRARY_CALL
#endif

namespace engine {

class DynamicLibrary {
 public:
  // A library of the system, by file name. Null when it cannot be loaded.
  static std::unique_ptr<DynamicLibrary> open(const char* fileName);
  // The Bonjour client library of this platform, from where the system or Bonjour's installer
  // put it; never from the current folder or the program search path. Null when absent.
  static std::unique_ptr<DynamicLibrary> openBonjour();
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Null when the library does not export the name.
  void* symbol(const char* name) const;

  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(symbol(name));
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace engine
