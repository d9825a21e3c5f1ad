#pragma once
// Whether the device daemon's virtual cameras and microphones are there, starting the daemon
// when they are not, and which programs read the cameras (from PipeWire's own listing).

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

class DeviceWatch : public QObject {
  Q_OBJECT
 public:
  explicit DeviceWatch(QObject* parent = nullptr);
  ~DeviceWatch() override;

  // The folder the devices register in, by the library's rules.
  static QString folder();
  // The daemon program: the one installed beside this program, else the build tree's.
  static QString daemonProgram();
  // Slot's camera and microphone sockets are both there.
  static bool slotPresent(int slot);

  bool present() const { return present_; }
  QStringList readers() const { return readers_; }
  qint64 startedDaemonPid() const { return daemonPid_; }
  // systemctl --user start tovek-devices, or the program itself when that fails.
  void startDaemon();
  // Ends the programs it started to ask (not the daemon, which serves the whole session).
  void stop();

 signals:
  void presenceChanged(bool present);
  void readersChanged(const QStringList& programs);
  void daemonStartFailed(const QString& reason);

 private:
  void poll();
  void askReaders();
  void readersListed(int exitCode, QProcess::ExitStatus status);
  void startProgram(const QString& systemctlReason);

  QTimer poll_;
  QProcess systemctl_;
  QProcess dump_;
  bool present_ = false;
  bool stopped_ = false;
  int pollsSinceAsk_ = 0;
  QStringList readers_;
  qint64 daemonPid_ = 0;
};

// The programs that read the cameras in a pw-dump listing: application names of the nodes
// linked from a "tovek-webcam*" video node.
QStringList cameraReaders(const QByteArray& pwDumpJson);
