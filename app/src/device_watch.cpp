/*
 * Polls once a second for the sockets of slot 0 and, while they are there, regularly runs pw-dump
 * to learn which programs read the cameras; a signal goes out only when an answer differs from the
 * last one. Both helper programs run asynchronously in QProcess members, whose state keeps a
 * second run from starting over the first. startDaemon() tries systemctl and falls back to
 * startProgram() when that fails. After stop() no new helper run begins.
 */
#include "device_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>

namespace {

bool isSocket(const QString& path) {
  // lstat does not follow links, so a symbolic link to a socket does not count as one.
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Slot 0 has no suffix and the others count from 2: slot 1 gives " #2".
QString slotSuffix(int slot) { return slot == 0 ? QString() : QStringLiteral(" #%1").arg(slot + 1); }

}  // namespace

DeviceWatch::DeviceWatch(QObject* parent) : QObject(parent) {
  poll_.setInterval(1000);
  connect(&poll_, &QTimer::timeout, this, &DeviceWatch::poll);
  connect(&dump_, &QProcess::finished, this, &DeviceWatch::readersListed);
  connect(&systemctl_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    if (status != QProcess::NormalExit || code != 0)
      startProgram(QString::fromLocal8Bit(systemctl_.readAllStandardError()).trimmed());
  });
  connect(&systemctl_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    // A program that cannot start never emits finished, so that case is caught here. Other errors
    // are left out because a crash also arrives at the handler above, which would make two starts.
    if (e == QProcess::FailedToStart) startProgram(QStringLiteral("systemctl cannot run"));
  });
  // This first poll runs before any receiver can connect, so its signal is not heard; the owner
  // has to read present() once by itself.
  poll();
  poll_.start();
}

DeviceWatch::~DeviceWatch() { stop(); }

QString DeviceWatch::folder() {
  const QByteArray dir = qgetenv("TOVEK_DEVICE_DIR");
  if (!dir.isEmpty()) return QFile::decodeName(dir);
  const QByteArray run = qgetenv("XDG_RUNTIME_DIR");
  if (!run.isEmpty()) return QFile::decodeName(run) + "/tovek/devices";
  return QStringLiteral("/tmp/tovek-%1/devices").arg(::geteuid());
}

QString DeviceWatch::daemonProgram() {
  const QString beside = QCoreApplication::applicationDirPath() + "/tovek-devices";
  const QString built = QStringLiteral(APP_BUILD_DAEMON);
  // With no build path the installed path is returned even if nothing executable is there, so
  // callers must test the result.
  if (QFileInfo(beside).isExecutable() || built.isEmpty()) return beside;
  return built;
}

bool DeviceWatch::slotPresent(int slot) {
  const QString dir = folder() + "/";
  return isSocket(dir + "Tovek Webcam" + slotSuffix(slot)) && isSocket(dir + "Tovek Webcam Audio" + slotSuffix(slot));
}

void DeviceWatch::poll() {
  const bool now = slotPresent(0);
  if (now != present_) {
    present_ = now;
    emit presenceChanged(now);
  }
  // Who reads the cameras changes rarely; PipeWire is asked every few seconds.
  if (present_ && ++pollsSinceAsk_ >= 3) {
    // The counter moves only while the devices are present, so at one poll a second it gets here
    // about every three seconds.
    pollsSinceAsk_ = 0;
    askReaders();
  }
}

void DeviceWatch::askReaders() {
  // A listing still running makes this request lapse; a later poll asks again.
  if (stopped_ || dump_.state() != QProcess::NotRunning) return;
  const QString pwDump = QStandardPaths::findExecutable("pw-dump");
  if (pwDump.isEmpty()) return;
  dump_.start(pwDump, {});
}

void DeviceWatch::readersListed(int exitCode, QProcess::ExitStatus status) {
  // A failed listing keeps the last known readers instead of reporting that there are none.
  if (status != QProcess::NormalExit || exitCode != 0) return;
  QStringList programs = cameraReaders(dump_.readAllStandardOutput());
  if (programs != readers_) {
    readers_ = programs;
    emit readersChanged(readers_);
  }
}

void DeviceWatch::startDaemon() {
  if (stopped_ || systemctl_.state() != QProcess::NotRunning) return;
  const QString systemctl = QStandardPaths::findExecutable("systemctl");
  if (systemctl.isEmpty()) return startProgram(QStringLiteral("no systemctl"));
  systemctl_.start(systemctl, {"--user", "start", "tovek-devices.service"});
}

void DeviceWatch::startProgram(const QString& systemctlReason) {
  const QString program = daemonProgram();
  qint64 pid = 0;
  // A detached process outlives this program, and stop() does not end it.
  if (!QFileInfo(program).isExecutable() || !QProcess::startDetached(program, {}, QString(), &pid)) {
    emit daemonStartFailed(QStringLiteral("the service did not start (%1) and %2 cannot run")
                               .arg(systemctlReason.isEmpty() ? QStringLiteral("no reason given") : systemctlReason,
                                    program));
    return;
  }
  daemonPid_ = pid;
}

void DeviceWatch::stop() {
  stopped_ = true;
  poll_.stop();
  for (QProcess* p : {&dump_, &systemctl_}) {
    if (p->state() == QProcess::NotRunning) continue;
    p->kill();
    p->waitForFinished(2000);
  }
}

// Follows the links in two passes, because a link may be listed before the nodes it joins. With
// camera node 40, node 52 named "viewer" and a link from 40 to 52, the result is "viewer". Input
// that is not a JSON array gives an empty list.
QStringList cameraReaders(const QByteArray& pwDumpJson) {
  const QJsonArray objects = QJsonDocument::fromJson(pwDumpJson).array();
  QSet<qint64> cameras;
  QHash<qint64, QJsonObject> nodes;
  for (const QJsonValue& v : objects) {
    const QJsonObject o = v.toObject();
    if (o.value("type").toString() != "PipeWire:Interface:Node") continue;
    const QJsonObject props = o.value("info").toObject().value("props").toObject();
    const qint64 id = o.value("id").toInteger();
    nodes.insert(id, props);
    if (props.value("node.name").toString().startsWith("tovek-webcam") &&
        props.value("media.class").toString() == "Video/Source")
      cameras.insert(id);
  }
  QStringList programs;
  for (const QJsonValue& v : objects) {
    const QJsonObject o = v.toObject();
    if (o.value("type").toString() != "PipeWire:Interface:Link") continue;
    const QJsonObject info = o.value("info").toObject();
    if (!cameras.contains(info.value("output-node-id").toInteger())) continue;
    const QJsonObject reader = nodes.value(info.value("input-node-id").toInteger());
    QString name = reader.value("application.name").toString();
    if (name.isEmpty()) name = reader.value("application.process.binary").toString();
    if (name.isEmpty()) name = reader.value("node.name").toString();
    if (!name.isEmpty() && !programs.contains(name)) programs << name;
  }
  // The sorted order lets readersListed() compare two lists directly: the same programs in another
  // order are no change.
  programs.sort();
  return programs;
}
