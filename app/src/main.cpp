// tovek-webcam: the desktop application that shows the phones found, streams the chosen one
// as the virtual camera and microphone, and keeps running in the tray.

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QTextStream>

#include "device_watch.h"
#include "main_window.h"

namespace {

// Starts, finds the library and the daemon, ends every slot and quits: 0 when both are there.
int smokeTest(const QString& libraryPath) {
  QTextStream out(stdout);
  MainWindow window({libraryPath, false});
  const bool loaded = window.start();
  out << "library " << (loaded ? window.session().libraryPath() : QStringLiteral("missing")) << "\n";
  const QString daemon = DeviceWatch::daemonProgram();
  const bool daemonThere = QFileInfo(daemon).isExecutable();
  out << "daemon " << (daemonThere ? daemon : QStringLiteral("missing")) << "\n";
  out << "devices " << (window.devices().present() ? "present" : "absent") << " in " << DeviceWatch::folder() << "\n";
  window.quit();
  out << (loaded && daemonThere ? "ok" : "failed") << "\n";
  return loaded && daemonThere ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("tovek-webcam");
  QApplication::setApplicationDisplayName("Tovek Webcam");
  QApplication::setApplicationVersion(QStringLiteral(APP_VERSION));
  QApplication::setDesktopFileName("tovek-webcam");
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser parser;
  parser.setApplicationDescription("Use a phone as webcam and microphone.");
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption library("library", "Load this engine library instead of the installed one.", "path");
  QCommandLineOption tray("tray", "Start in the tray without showing the window (as at login).");
  QCommandLineOption smoke("smoke-test", "Start, find the library and the daemon, quit; exit status 0 when both are there.");
  parser.addOptions({library, tray, smoke});
  parser.process(app);

  if (parser.isSet(smoke)) return smokeTest(parser.value(library));

  const bool haveTray = QSystemTrayIcon::isSystemTrayAvailable();
  MainWindow window({parser.value(library), haveTray});
  window.start();
  if (!parser.isSet(tray) || !haveTray) window.show();
  return app.exec();
}
