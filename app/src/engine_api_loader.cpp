/*
 * Chooses the engine library's file and fills a table of function pointers from its exports.
 * load() must have returned true before the table is used, and the optional entries have to be
 * tested for null even then.
 */
#include "engine_api_loader.h"

#include <QCoreApplication>
#include <QFileInfo>

QString EngineLibraryLoader::defaultPath() {
  const QString beside = QCoreApplication::applicationDirPath() + "/" + QStringLiteral(APP_INSTALLED_LIBRARY);
  if (QFileInfo(beside).isReadable()) return QFileInfo(beside).canonicalFilePath();
  const QString built = QStringLiteral(APP_BUILD_LIBRARY);
  if (!built.isEmpty() && QFileInfo(built).isReadable()) return built;
  // A bare file name leaves the search to the system's dynamic linker.
  return QStringLiteral("libengine.so.1");
}

bool EngineLibraryLoader::load(const QString& path, QString& error) {
  library_.setFileName(path);
  // Symbols are all resolved now, so an unresolved one fails the load here and not a call later.
  library_.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  if (!library_.load()) {
    error = library_.errorString();
    return false;
  }
  QStringList missing;
  auto get = [&](auto& slot, const char* name, bool required = true) {
    // The cast takes its type from the table's own field. Names that are required but absent are
    // collected, so the error lists all of them at once.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library_.resolve(name));
    if (!slot && required) missing << QString::fromLatin1(name);
  };
  get(api_.initialize, "EInitialize");
  get(api_.uninitialize, "EUninitialize");
  get(api_.open, "EOpen");
  get(api_.setCallback, "SetCallback");
  get(api_.setIdleCallback, "SetIdleCallback");
  get(api_.selectPhone, "ESelectPhone");
  get(api_.setPasscode, "ESetPasscode");
  get(api_.setActive, "ESetActiveIdx");
  get(api_.setBlank, "ESetBlank");
  get(api_.setVideoFormat, "ESetVideoFormat");
  get(api_.refresh, "ERefresh");
  get(api_.focus, "EFocus");
  get(api_.connectAddress, "EConnectAddress", false);
  get(api_.setLogCallback, "ESetLogCallback", false);
  get(api_.previewSetSize, "_SetSize", false);
  get(api_.previewBackBuffer, "_GetBackBufferNoRef", false);
  get(api_.previewRender, "_Render", false);
  get(api_.previewDestroy, "_Destroy", false);
  if (!missing.isEmpty()) {
    error = QStringLiteral("%1 lacks %2").arg(path, missing.join(", "));
    return false;
  }
  return true;
}
