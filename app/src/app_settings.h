#pragma once
// The user's settings: one INI file beside the library's own (TOVEK_SETTINGS_DIR, else
// $XDG_CONFIG_HOME/tovek/webcam, else ~/.config/tovek/webcam), readable by the user alone
// because it holds passcode hashes.

#include <QHash>
#include <QSettings>
#include <QString>

#include <cstdint>
#include <memory>

class AppSettings {
 public:
  AppSettings();
  static QString folder();
  QString filePath() const;

  int slotCount() const;
  void setSlotCount(int count);
  QHash<QByteArray, uint64_t> passcodes() const;
  void setPasscode(const QString& key, uint64_t hash);
  void removePasscode(const QString& key);

  // The XDG autostart entry that starts the application at login.
  static QString autostartPath();
  static bool startsAtLogin();
  static bool setStartAtLogin(bool on, const QString& program, QString& error);

 private:
  void save();
  std::unique_ptr<QSettings> settings_;
};
