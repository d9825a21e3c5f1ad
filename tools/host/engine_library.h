#pragma once
// The library, loaded at run time with the platform's own loader.

#include <memory>
#include <string>

class EngineLibrary {
 public:
  // The library this tool loads unless told otherwise.
  static std::string defaultPath();
  // Null with a reason in `error` when the library cannot be loaded.
  static std::unique_ptr<EngineLibrary> open(const std::string& path, std::string& error);
  ~EngineLibrary();
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  // An export by its plain name, or null.
  void* symbol(const char* name) const;
  // A preview export ("SetSize", 8) by the name the platform gives a stdcall function with
  // that many bytes of arguments, or null.
  void* previewSymbol(const char* name, int argumentBytes) const;

  template <typename F>
  F function(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }
  template <typename F>
  F previewFunction(const char* name, int argumentBytes) const {
    return reinterpret_cast<F>(previewSymbol(name, argumentBytes));
  }

 private:
  explicit EngineLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};
