#pragma once
// The preview exports and the reading of their surface, which is the platform's own kind of
// surface: the host brings it up to date with Render and saves what it holds.

#include <cstdint>
#include <string>
#include <vector>

#include "engine_library.h"

class PreviewAccess {
 public:
  explicit PreviewAccess(const EngineLibrary& library);
  ~PreviewAccess();
  PreviewAccess(const PreviewAccess&) = delete;
  PreviewAccess& operator=(const PreviewAccess&) = delete;

  // False for a library without the preview exports.
  bool present() const;
  void setSize(uint32_t width, uint32_t height);
  // Renders the newest picture and saves the surface as PNG; returns the lines to print
  // ("preview-render hr=0xH" when drawing failed, then "preview PATH WxH" or "error preview: ...").
  std::vector<std::string> save(const std::string& path);
  void destroy();

 private:
  struct Exports;
  Exports* e_;
};
