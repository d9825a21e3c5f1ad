#pragma once
// The library as any host sees it: loaded at run time by its file name, the exports looked up
// by name. Nothing of the library's inside is used.

#include <QLibrary>
#include <QString>

#include "engine_api.h"

struct EngineApi {
  decltype(&EInitialize) initialize = nullptr;
  decltype(&EUninitialize) uninitialize = nullptr;
  decltype(&EOpen) open = nullptr;
  decltype(&SetCallback) setCallback = nullptr;
  decltype(&SetIdleCallback) setIdleCallback = nullptr;
  decltype(&ESelectPhone) selectPhone = nullptr;
  decltype(&ESetPasscode) setPasscode = nullptr;
  decltype(&ESetActiveIdx) setActive = nullptr;
  decltype(&ESetBlank) setBlank = nullptr;
  decltype(&ESetVideoFormat) setVideoFormat = nullptr;
  decltype(&ERefresh) refresh = nullptr;
  decltype(&EFocus) focus = nullptr;
  // Beyond the original set: null in a library without them.
  decltype(&EConnectAddress) connectAddress = nullptr;
  decltype(&ESetLogCallback) setLogCallback = nullptr;
  // The preview; ELF carries them undecorated (_SetSize, _Render, ...).
  decltype(&_SetSize) previewSetSize = nullptr;
  decltype(&_GetBackBufferNoRef) previewBackBuffer = nullptr;
  decltype(&_Render) previewRender = nullptr;
  decltype(&_Destroy) previewDestroy = nullptr;
};

class EngineLibraryLoader {
 public:
  // The library this program uses unless told otherwise: the one installed beside it
  // (bin/../lib/...), else the one of the build tree, else the system's search path.
  static QString defaultPath();
  // Loads the library and every export; false with a reason when it cannot. The library stays
  // loaded until the process ends, like every host's.
  bool load(const QString& path, QString& error);
  const EngineApi& api() const { return api_; }
  QString path() const { return library_.fileName(); }

 private:
  QLibrary library_;
  EngineApi api_;
};
