/*
 * Builds the window and joins the device watch, the engine session, the slot panels, the passcode
 * dialogs, the preview and the tray. Requests from the widgets go to the session or the device
 * watch, and answers come back as signals that are routed to a panel by slot number. Panels exist
 * from the constructor on, start() loads the library, and openWaitingSlots() opens a slot once it
 * has a panel and its devices are there. quit() takes the parts down in a fixed order and runs
 * once, whichever way the program ends.
 */
#include "main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QVBoxLayout>

#include "passcode_dialog.h"
#include "preview_widget.h"
#include "slot_panel.h"

// passcodes_ takes settings_ and session_ takes passcodes_, so the class must declare them in this
// order: each is then built before its user and destroyed after it.
MainWindow::MainWindow(const Options& options, QWidget* parent)
    : QMainWindow(parent), options_(options), passcodes_(settings_), session_(passcodes_) {
  setObjectName("mainWindow");
  setWindowTitle(tr("Tovek Webcam"));
  setWindowIcon(appIcon());

  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);

  // The virtual devices and who reads them.
  auto* deviceRow = new QHBoxLayout;
  daemon_ = new QLabel(this);
  daemon_->setObjectName("daemon");
  daemon_->setWordWrap(true);
  daemon_->setTextFormat(Qt::PlainText);
  startDaemon_ = new QPushButton(tr("Start the device daemon"), this);
  startDaemon_->setObjectName("startDaemon");
  connect(startDaemon_, &QPushButton::clicked, this, [this] {
    // Stays disabled until showDevices() runs or the start is reported as failed, so a second
    // click cannot come in between.
    startDaemon_->setEnabled(false);
    statusBar()->showMessage(tr("Starting the device daemon..."));
    devices_.startDaemon();
  });
  deviceRow->addWidget(daemon_, 1);
  deviceRow->addWidget(startDaemon_);
  outer->addLayout(deviceRow);
  readers_ = new QLabel(this);
  readers_->setObjectName("readers");
  readers_->setTextFormat(Qt::PlainText);
  outer->addWidget(readers_);

  // Controls for every slot.
  auto* controls = new QHBoxLayout;
  auto* blank = new QCheckBox(tr("Blank the cameras"), this);
  blank->setObjectName("blank");
  connect(blank, &QCheckBox::toggled, this, [this](bool on) { session_.setBlank(on); });
  auto* refresh = new QPushButton(tr("Look for phones again"), this);
  refresh->setObjectName("refresh");
  connect(refresh, &QPushButton::clicked, this, [this] { session_.refresh(); });
  addSlot_ = new QPushButton(tr("Add a camera"), this);
  addSlot_->setObjectName("addSlot");
  connect(addSlot_, &QPushButton::clicked, this, [this] {
    if (panelCount() >= EngineSession::kMaxSlots) return;
    // The count is saved before the panel is added, so the next run builds the same number of
    // panels.
    settings_.setSlotCount(panelCount() + 1);
    addPanel();
    openWaitingSlots();
  });
  startAtLogin_ = new QCheckBox(tr("Start at login"), this);
  startAtLogin_->setObjectName("startAtLogin");
  // Set before the signal is connected; otherwise showing the present state would write the
  // autostart entry again.
  startAtLogin_->setChecked(AppSettings::startsAtLogin());
  connect(startAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
    QString error;
    if (!AppSettings::setStartAtLogin(on, QCoreApplication::applicationFilePath(), error))
      statusBar()->showMessage(tr("Start at login: %1").arg(error));
  });
  controls->addWidget(blank);
  controls->addWidget(refresh);
  controls->addWidget(addSlot_);
  controls->addStretch(1);
  controls->addWidget(startAtLogin_);
  outer->addLayout(controls);

  // Panels on the left, the preview on the right, the library's log below.
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  auto* panelHolder = new QWidget(splitter);
  panelLayout_ = new QVBoxLayout(panelHolder);
  // The stretch stays the last item, because addPanel() inserts each panel at its slot number, in
  // front of it.
  panelLayout_->addStretch(1);
  auto* scroll = new QScrollArea(splitter);
  scroll->setWidget(panelHolder);
  scroll->setWidgetResizable(true);
  scroll->setMinimumWidth(330);
  preview_ = new PreviewWidget(splitter);
  // The preview shows one slot at a time, so a click in it belongs to the active one, looked up
  // when the click comes.
  connect(preview_, &PreviewWidget::focusAt, this, [this](float x, float y) { session_.focus(activeSlot_, x, y); });
  splitter->addWidget(scroll);
  splitter->addWidget(preview_);
  splitter->setStretchFactor(1, 1);
  outer->addWidget(splitter, 1);
  log_ = new QPlainTextEdit(this);
  log_->setObjectName("log");
  log_->setReadOnly(true);
  log_->setMaximumBlockCount(500);
  log_->setMaximumHeight(90);
  outer->addWidget(log_);
  library_ = new QLabel(this);
  library_->setObjectName("library");
  library_->setTextFormat(Qt::PlainText);
  statusBar()->addPermanentWidget(library_);
  setCentralWidget(central);
  resize(1100, 640);

  connect(&session_, &EngineSession::statusChanged, this, &MainWindow::statusChanged);
  // The session sets up all kMaxSlots slots whatever the number of panels, so these handlers test
  // for a slot that has none.
  connect(&session_, &EngineSession::phoneListItem, this,
          [this](int slot, int item, const QString& id, const QString& name, bool current) {
            if (SlotPanel* p = panel(slot)) p->phoneItem(item, id, name, current);
          });
  connect(&session_, &EngineSession::resolutionsOffered, this, [this](int slot, const QStringList& list) {
    if (SlotPanel* p = panel(slot)) p->setResolutions(list);
  });
  connect(&session_, &EngineSession::videoSizeChanged, this, [this](int slot, int w, int h) {
    if (SlotPanel* p = panel(slot)) p->setVideoSize(w, h);
    if (slot == activeSlot_) preview_->setPictureSize(w, h);
  });
  connect(&session_, &EngineSession::passcodeWanted, this, &MainWindow::passcodeWanted);
  connect(&session_, &EngineSession::logLine, this, &MainWindow::logLine);
  // Devices that appear after start() open their slots from here.
  connect(&devices_, &DeviceWatch::presenceChanged, this, [this] {
    showDevices();
    openWaitingSlots();
  });
  connect(&devices_, &DeviceWatch::readersChanged, this, &MainWindow::showReaders);
  connect(&devices_, &DeviceWatch::daemonStartFailed, this, [this](const QString& reason) {
    startDaemon_->setEnabled(true);
    statusBar()->showMessage(tr("The device daemon did not start: %1").arg(reason));
  });

  // The tray keeps the application reachable while the window is closed.
  tray_ = new QSystemTrayIcon(appIcon(), this);
  tray_->setToolTip(tr("Tovek Webcam"));
  auto* menu = new QMenu(this);
  menu->addAction(tr("Show the window"), this, [this] {
    showNormal();
    raise();
    activateWindow();
  });
  QAction* quitAction = menu->addAction(tr("Quit"), this, &MainWindow::quit);
  quitAction->setObjectName("quit");
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // A plain click on the icon toggles the window; other ways of activating it are ignored here.
    if (r == QSystemTrayIcon::Trigger) isVisible() ? hide() : showNormal();
  });
  tray_->show();
  auto* fileMenu = menuBar()->addMenu(tr("&File"));
  // The same action serves both menus, so the two entries cannot drift apart.
  fileMenu->addAction(quitAction);

  for (int i = 0; i < settings_.slotCount(); ++i) addPanel();
  // The device watch polled once in its own constructor, before the connections above existed, so
  // the first state is fetched here.
  showDevices();
  showReaders({});
}

MainWindow::~MainWindow() { quit(); }

QIcon MainWindow::appIcon() {
  // A small camera lens; drawn so that no image plugin is needed.
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes are laid out on a 64 by 64 grid and scaled: at size 32 the factor is 0.5, and the
    // body that spans 4 to 60 is drawn from 2 to 30.
    const qreal s = size / 64.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1e, 0x6f, 0xd9));
    p.drawRoundedRect(QRectF(4 * s, 14 * s, 56 * s, 40 * s), 8 * s, 8 * s);
    p.drawRect(QRectF(22 * s, 8 * s, 20 * s, 8 * s));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(32 * s, 34 * s), 13 * s, 13 * s);
    p.setBrush(QColor(0x12, 0x2b, 0x4f));
    p.drawEllipse(QPointF(32 * s, 34 * s), 8 * s, 8 * s);
    icon.addPixmap(pm);
  }
  return icon;
}

// A path given in the options wins over the default search. On failure the window stays open with
// its panels disabled and the reason in the status bar.
bool MainWindow::start() {
  const QString path = options_.libraryPath.isEmpty() ? EngineLibraryLoader::defaultPath() : options_.libraryPath;
  QString error;
  if (!session_.start(path, error)) {
    library_->setText(tr("Library not loaded"));
    statusBar()->showMessage(tr("The library cannot be loaded: %1").arg(error));
    for (SlotPanel* p : panels_) p->setEnabled(false);
    return false;
  }
  library_->setText(tr("Library: %1").arg(session_.libraryPath()));
  // The preview gets a pointer into the session, so it has to be stopped before the session goes;
  // quit() keeps that order.
  preview_->start(&session_.api());
  openWaitingSlots();
  return true;
}

void MainWindow::quit() {
  if (quitted_) return;
  // Set before anything is torn down, so that a later call, such as the destructor's, returns at
  // once, and closeEvent() no longer turns a close into hiding.
  quitted_ = true;
  for (auto& d : dialogs_)
    if (d) d->reject();
  // The preview stops first because shutdown() ends by destroying the library's side of it.
  preview_->stop();
  devices_.stop();
  session_.shutdown();
  tray_->hide();
  // The wait for the thread pool below is limited to two seconds, so a painting job that hangs
  // cannot hold up the exit for longer.
  hide();
  // Qt's painting helpers (its global thread pool) end too, so nothing runs on after Quit.
  QThreadPool::globalInstance()->waitForDone(2000);
  QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // main() sets this option only when a system tray exists; without one there would be no way back
  // to a hidden window, so closing quits.
  if (options_.keepRunningOnClose && !quitted_) {
    // The cameras keep working; the tray brings the window back.
    hide();
    event->ignore();
    if (tray_->isVisible() && QSystemTrayIcon::supportsMessages())
      tray_->showMessage(tr("Tovek Webcam"), tr("Still running: the cameras keep working. Quit from this icon."),
                         QSystemTrayIcon::Information, 3000);
    return;
  }
  quit();
  event->accept();
}

// Slot numbers come from the library as well, so one outside the panels gives null and not a bad
// index.
SlotPanel* MainWindow::panel(int slot) const {
  return slot >= 0 && slot < int(panels_.size()) ? panels_[size_t(slot)] : nullptr;
}

void MainWindow::addPanel() {
  // The slot number is the panel's index in panels_ and its place in the layout. The connections
  // below capture it by value, so panels must only be added at the end and never reordered.
  const int slot = int(panels_.size());
  auto* p = new SlotPanel(slot, this);
  panels_.push_back(p);
  panelLayout_->insertWidget(slot, p);
  connect(p, &SlotPanel::selectRequested, this, [this, slot](const QString& id) { session_.selectPhone(slot, id); });
  connect(p, &SlotPanel::resolutionChosen, this, [this, slot](int index) { session_.setResolution(slot, index); });
  connect(p, &SlotPanel::connectRequested, this, [this, slot](const QString& address) {
    if (!session_.connectAddress(slot, address))
      panel(slot)->setReason(tr("this library cannot connect by address"));
  });
  connect(p->previewChoice(), &QRadioButton::toggled, this, [this, slot](bool on) {
    if (on) setActive(slot);
  });
  // This fires the handler above and makes slot 0 active. The session has not started while the
  // constructor runs, so the choice is not passed on yet; openWaitingSlots() sends it again.
  if (slot == 0) p->previewChoice()->setChecked(true);
  addSlot_->setEnabled(panelCount() < EngineSession::kMaxSlots);
}

void MainWindow::setActive(int slot) {
  activeSlot_ = slot;
  // The other panels' buttons are cleared by hand. Each then emits toggled(false), which the
  // handler in addPanel() ignores, so this does not call itself.
  for (SlotPanel* p : panels_)
    if (p->slot() != slot) p->previewChoice()->setChecked(false);
  session_.setActive(slot);
}

// Slots open strictly in order, since the count of opened slots is also the number of the next
// one. With three panels and sockets for slots 0 and 1, it opens those two and stops at slot 2.
// Calling it again is harmless: it goes on from where it stopped.
void MainWindow::openWaitingSlots() {
  // A slot opened before its devices exist stays without them, so each waits for its own.
  while (session_.started() && session_.openedCount() < panelCount() &&
         DeviceWatch::slotPresent(session_.openedCount())) {
    // A failed open does not raise the count, so without the break the loop would try the same
    // slot forever.
    if (session_.openNext() < 0) break;
    // The count less one is the slot just opened. If it is the active one the library is told
    // again, because the choice may have been made before the session started.
    if (session_.openedCount() - 1 == activeSlot_) session_.setActive(activeSlot_);
  }
}

void MainWindow::showDevices() {
  const bool present = devices_.present();
  daemon_->setText(present ? tr("The virtual cameras and microphones are there (%1).").arg(DeviceWatch::folder())
                           : tr("The virtual cameras are missing: the device daemon (tovek-devices) is not running."));
  startDaemon_->setVisible(!present);
  // Undoes the disabling by a click, so the button works if the devices vanish again.
  startDaemon_->setEnabled(true);
  if (present) statusBar()->clearMessage();
}

void MainWindow::showReaders(const QStringList& programs) {
  readers_->setText(programs.isEmpty() ? tr("No program reads the camera now.")
                                       : tr("Reading the camera: %1").arg(programs.join(", ")));
}

void MainWindow::statusChanged(int slot, int value) {
  SlotPanel* p = panel(slot);
  // A slot without a panel has nowhere to show its status, so the value is dropped.
  if (p == nullptr) return;
  p->setStatus(value);
  if (value == ENGINE_STREAMING) {
    passcodes_.streamingStarted();
    tray_->setToolTip(tr("Tovek Webcam: streaming"));
  }
}

void MainWindow::passcodeWanted(int slot, const QByteArray& id, const QString& name, bool wrongBefore) {
  if (wrongBefore) passcodes_.flushForgotten();
  if (SlotPanel* p = panel(slot)) p->setStatus(ENGINE_PASSCODE_REQUIRED);
  // There is one dialog per phone: a repeated query only marks the open one as wrong and does not
  // stack a second on top.
  if (PasscodeDialog* open = dialogs_.value(id)) {
    if (wrongBefore) open->setWrongBefore(true);
    return;
  }
  auto* dialog = new PasscodeDialog(id, name, wrongBefore, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialogs_.insert(id, dialog);
  connect(dialog, &QDialog::accepted, this, [this, dialog] {
    const QByteArray phone = dialog->phoneId();
    const QString passcode = dialog->passcode();
    // The lambda refers to the two local copies, so it may run only until store() returns.
    passcodes_.store(phone, [&] { return session_.setPasscode(phone, passcode); });
  });
  // Runs after accepting and rejecting alike, since the dialog deletes itself on close; the phone
  // can then be asked about again.
  connect(dialog, &QObject::destroyed, this, [this, id] { dialogs_.remove(id); });
  // The dialog belongs to this window, so a window hidden in the tray is shown first. open()
  // returns at once, and the session's signals keep being handled while the user types.
  if (!isVisible()) showNormal();
  dialog->open();
}

void MainWindow::logLine(int level, const QString& text) {
  static const char* const names[] = {"", "error", "warning", "info", "debug"};
  // Debug lines are dropped here; the clamp below keeps a negative level from indexing outside the
  // names.
  if (level > ENGINE_LOG_INFO) return;
  log_->appendPlainText(QStringLiteral("%1: %2").arg(names[std::clamp(level, 0, 4)], text));
  // A warning or error about one slot is that slot's reason for failing.
  static const QRegularExpression slotLine(QStringLiteral("^slot (\\d): (.*)$"));
  // "slot 2: no answer" gives panel 2 the reason "no answer". One digit is enough because there
  // are at most four slots.
  const QRegularExpressionMatch m = slotLine.match(text);
  if (level <= ENGINE_LOG_WARNING && m.hasMatch())
    if (SlotPanel* p = panel(m.captured(1).toInt())) p->setReason(m.captured(2));
}
