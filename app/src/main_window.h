#pragma once
// The application's one window: a panel per slot, the preview of the active slot, the state
// of the virtual devices, and the tray icon it keeps running in when closed.

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <vector>

#include "app_settings.h"
#include "device_watch.h"
#include "engine_session.h"
#include "passcode_store.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QVBoxLayout;
class PasscodeDialog;
class PreviewWidget;
class SlotPanel;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  struct Options {
    QString libraryPath;         // empty: EngineLibraryLoader::defaultPath()
    bool keepRunningOnClose = true;  // closing hides the window (the tray brings it back)
  };
  explicit MainWindow(const Options& options, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Loads the library and opens the configured slots as their devices appear; false with
  // the reason shown in the window.
  bool start();
  // Ends every slot and the programs the window started, then asks the application to quit.
  void quit();
  bool quitted() const { return quitted_; }

  EngineSession& session() { return session_; }
  DeviceWatch& devices() { return devices_; }
  PasscodeStore& passcodes() { return passcodes_; }
  AppSettings& settings() { return settings_; }
  PreviewWidget* preview() const { return preview_; }
  SlotPanel* panel(int slot) const;
  int panelCount() const { return int(panels_.size()); }
  static QIcon appIcon();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void addPanel();
  void openWaitingSlots();
  void showDevices();
  void showReaders(const QStringList& programs);
  void statusChanged(int slot, int value);
  void passcodeWanted(int slot, const QByteArray& id, const QString& name, bool wrongBefore);
  void logLine(int level, const QString& text);
  void setActive(int slot);

  Options options_;
  AppSettings settings_;
  PasscodeStore passcodes_;
  EngineSession session_;
  DeviceWatch devices_;
  std::vector<SlotPanel*> panels_;
  QHash<QByteArray, QPointer<PasscodeDialog>> dialogs_;
  QVBoxLayout* panelLayout_ = nullptr;
  PreviewWidget* preview_ = nullptr;
  QLabel* library_ = nullptr;
  QLabel* daemon_ = nullptr;
  QLabel* readers_ = nullptr;
  QPushButton* startDaemon_ = nullptr;
  QPushButton* addSlot_ = nullptr;
  QCheckBox* startAtLogin_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  int activeSlot_ = 0;
  bool quitted_ = false;
};
