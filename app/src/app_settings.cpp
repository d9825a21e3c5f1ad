/*
 * Keeps the slot count and the phones' passcode hashes in one INI file, and writes or removes the
 * desktop entry that starts the program at login. The constructor creates the file with its
 * private mode before QSettings opens it. Each setter ends in save(), which syncs and sets the
 * mode again, while the getters check what they read because the file can be edited by hand. The
 * autostart functions are static and work on a separate file.
 */
#include "app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

QString environmentPath(const char* name) {
  const QByteArray v = qgetenv(name);
  return v.isEmpty() ? QString() : QString::fromLocal8Bit(v);
}

// The file exists with mode 0600 before QSettings writes it; its atomic save keeps the mode.
void makePrivate(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QByteArray p = QFile::encodeName(path);
  // Without O_TRUNC an existing file keeps its settings. The mode argument counts only for a newly
  // created file, so fchmod narrows one that was already there.
  int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

}  // namespace

QString AppSettings::folder() {
  if (QString d = environmentPath("TOVEK_SETTINGS_DIR"); !d.isEmpty()) return d;
  if (QString d = environmentPath("XDG_CONFIG_HOME"); !d.isEmpty()) return d + "/tovek/webcam";
  return QDir::homePath() + "/.config/tovek/webcam";
}

AppSettings::AppSettings() {
  const QString path = folder() + "/tovek-webcam.conf";
  makePrivate(path);
  settings_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

QString AppSettings::filePath() const { return settings_->fileName(); }

void AppSettings::save() {
  settings_->sync();
  QFile::setPermissions(filePath(), QFile::ReadOwner | QFile::WriteOwner);
}

int AppSettings::slotCount() const {
  bool ok = false;
  int n = settings_->value("slots", 1).toInt(&ok);
  // slots=9 gives 4, slots=0 gives 1, and text that is no number gives 1.
  return ok ? std::clamp(n, 1, 4) : 1;
}

void AppSettings::setSlotCount(int count) {
  settings_->setValue("slots", std::clamp(count, 1, 4));
  save();
}

QHash<QByteArray, uint64_t> AppSettings::passcodes() const {
  QHash<QByteArray, uint64_t> out;
  settings_->beginGroup("passcodes");
  for (const QString& k : settings_->childKeys()) {
    // fromHex skips characters that are not hex digits, so the test below needs both sizes: 32
    // characters with one stray decode to fewer than 16 bytes, and 32 digits with a dash decode to
    // 16 bytes but are 33 characters.
    const QByteArray id = QByteArray::fromHex(k.toLatin1());
    bool ok = false;
    const uint64_t hash = settings_->value(k).toString().toULongLong(&ok, 16);
    // A hand-edited entry that is not 32 hex digits and a hash is left alone.
    if (id.size() == 16 && ok && hash != 0 && k.size() == 32) out.insert(id, hash);
  }
  settings_->endGroup();
  return out;
}

// The key must be 32 hex digits and the hash nonzero, or passcodes() skips the entry when it reads
// it back.
void AppSettings::setPasscode(const QString& key, uint64_t hash) {
  settings_->setValue("passcodes/" + key, QString::number(hash, 16));
  save();
}

void AppSettings::removePasscode(const QString& key) {
  settings_->remove("passcodes/" + key);
  save();
}

QString AppSettings::autostartPath() {
  QString config = environmentPath("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + "/.config";
  return config + "/autostart/tovek-webcam.desktop";
}

bool AppSettings::startsAtLogin() { return QFileInfo::exists(autostartPath()); }

bool AppSettings::setStartAtLogin(bool on, const QString& program, QString& error) {
  const QString path = autostartPath();
  if (!on) {
    if (QFile::exists(path) && !QFile::remove(path)) {
      error = QStringLiteral("cannot remove %1").arg(path);
      return false;
    }
    return true;
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) {
    error = f.errorString();
    return false;
  }
  // Exec takes the program's path quoted as the desktop entry rules want it.
  QString quoted = program;
  // The backslash goes first; later, it would double the ones added for the other characters. a$b
  // becomes a\$b, and % is doubled because a single one starts a field code.
  quoted.replace("\\", "\\\\").replace("\"", "\\\"").replace("`", "\\`").replace("$", "\\$").replace("%", "%%");
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Tovek Webcam\n"
                            "Comment=Use a phone as webcam and microphone\n"
                            "Exec=\"%1\" --tray\n"
                            "Icon=tovek-webcam\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(quoted);
  f.write(entry.toUtf8());
  // An earlier write error makes commit() fail too, so this one check covers both, and an existing
  // entry is replaced only on success.
  if (!f.commit()) {
    error = f.errorString();
    return false;
  }
  return true;
}
