#pragma once
// The library's slots for the interface: every callback, which arrives on a library thread,
// is handed to the interface thread as a queued call and comes out as a signal there. The
// callbacks themselves only copy their arguments; the two that must answer at once (the
// resolution choice and the passcode query) answer from data they may read on any thread.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>

#include "engine_api_loader.h"

class PasscodeStore;

class EngineSession : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxSlots = 4;

  EngineSession(PasscodeStore& passcodes, QObject* parent = nullptr);
  ~EngineSession() override;

  // Loads the library and creates the slots; false with a reason.
  bool start(const QString& libraryPath, QString& error);
  bool started() const { return started_; }
  QString libraryPath() const { return loader_.path(); }
  const EngineApi& api() const { return loader_.api(); }

  // Opens the next slot; its result arrives as statusChanged. Returns the slot or -1.
  int openNext();
  int openedCount() const { return opened_; }
  // Ends every slot (each waits for its threads), then the preview. Interface thread only.
  void shutdown();

  void selectPhone(int slot, const QString& idText);
  void setActive(int slot);
  void setBlank(bool blank);
  void setResolution(int slot, int index);
  void refresh();
  void focus(int slot, float x, float y);
  // False when the library has no connect by address.
  bool connectAddress(int slot, const QString& address);
  uint64_t setPasscode(const QByteArray& phoneId, const QString& passcode);

 signals:
  void statusChanged(int slot, int value);
  void phoneListItem(int slot, int item, const QString& idText, const QString& name, bool current);
  void resolutionsOffered(int slot, const QStringList& resolutions);
  void videoSizeChanged(int slot, int width, int height);
  void passcodeWanted(int slot, const QByteArray& phoneId, const QString& name, bool wrongBefore);
  void logLine(int level, const QString& text);

 private:
  static void onStatus(int32_t slot, int32_t value);
  static void onPhone(int32_t slot, int32_t item, const char* id, const char* name, int32_t current);
  static void onVideoSize(int32_t slot, int32_t width, int32_t height);
  static int32_t onChooseResolution(int32_t slot, const char* list);
  static uint64_t onPasscode(int32_t slot, const uint8_t* phoneId16, const char* name);
  static void onLog(int32_t level, const char* text);
  template <typename F>
  static void post(F&& f);

  PasscodeStore& passcodes_;
  EngineLibraryLoader loader_;
  bool started_ = false;
  int opened_ = 0;
  // The user's resolution per slot, read by the library's choice on a link thread.
  std::array<std::atomic<int32_t>, kMaxSlots> resolution_{};
};
