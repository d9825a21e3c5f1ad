/*
 * Builds one slot's widgets and turns their use into signals; the panel makes no library call
 * itself. News comes back through the setters: the status and reason setters store their value and
 * redraw through showStatus(), so the label and statusLine() agree. The phone list is rebuilt by a
 * run of phoneItem() calls that starts at item 0, while setResolutions() replaces its whole list
 * at once.
 */
#include "slot_panel.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "engine_api.h"

namespace {
// The phone's id travels with its row under this role, so choosing a phone does not depend on the
// decorated label.
constexpr int kIdRole = Qt::UserRole;
}  // namespace

SlotPanel::SlotPanel(int slot, QWidget* parent) : QGroupBox(cameraName(slot), parent), slot_(slot) {
  setObjectName(QStringLiteral("slot%1").arg(slot));
  auto* layout = new QVBoxLayout(this);
  status_label_ = new QLabel(this);
  status_label_->setObjectName("status");
  status_label_->setWordWrap(true);
  // Reasons and names come from the library and the phones: never read as markup.
  status_label_->setTextFormat(Qt::PlainText);
  status_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(status_label_);

  phones_ = new QListWidget(this);
  phones_->setObjectName("phones");
  phones_->setMaximumHeight(110);
  layout->addWidget(new QLabel(tr("Phones:"), this));
  layout->addWidget(phones_);
  stream_ = new QPushButton(tr("Stream this phone"), this);
  stream_->setObjectName("stream");
  layout->addWidget(stream_);
  // Shared by the button and by activating a row; with no current row nothing is emitted.
  auto choose = [this] {
    if (QListWidgetItem* item = phones_->currentItem()) emit selectRequested(item->data(kIdRole).toString());
  };
  connect(stream_, &QPushButton::clicked, this, choose);
  connect(phones_, &QListWidget::itemActivated, this, choose);

  auto* form = new QFormLayout;
  resolution_ = new QComboBox(this);
  resolution_->setObjectName("resolution");
  resolution_->addItem(tr("Automatic"));
  // activated comes only from the user's choice, so refilling the box in setResolutions() is not
  // reported as one.
  connect(resolution_, &QComboBox::activated, this, [this](int index) { emit resolutionChosen(index); });
  form->addRow(tr("Resolution:"), resolution_);
  size_label_ = new QLabel(tr("no picture"), this);
  size_label_->setObjectName("videoSize");
  form->addRow(tr("Picture:"), size_label_);
  layout->addLayout(form);

  auto* row = new QHBoxLayout;
  address_ = new QLineEdit(this);
  address_->setObjectName("address");
  address_->setPlaceholderText(tr("phone address, e.g. 192.168.1.23"));
  connect_ = new QPushButton(tr("Connect"), this);
  connect_->setObjectName("connect");
  auto go = [this] {
    if (!address_->text().trimmed().isEmpty()) emit connectRequested(address_->text().trimmed());
  };
  connect(connect_, &QPushButton::clicked, this, go);
  connect(address_, &QLineEdit::returnPressed, this, go);
  row->addWidget(address_, 1);
  row->addWidget(connect_);
  layout->addLayout(row);

  preview_ = new QRadioButton(tr("Show in the preview"), this);
  preview_->setObjectName("showPreview");
  layout->addWidget(preview_);
  setWaitingForDevices();
}

// Slots count from 0 and the shown numbers from 1: slot 1 is "#2", and slot 0 carries no number.
QString SlotPanel::cameraName(int slot) {
  return slot == 0 ? QStringLiteral("Tovek Webcam") : QStringLiteral("Tovek Webcam #%1").arg(slot + 1);
}

// Running states, failures to open and the panel's own waiting value share one switch, so
// kWaitingForDevices must differ from each ENGINE_ value listed here. A value without a case is
// shown as its number.
QString SlotPanel::statusText(int value) {
  switch (value) {
    case kWaitingForDevices: return tr("Waiting for the virtual camera (the device daemon)");
    case ENGINE_IDLE: return tr("Looking for a phone");
    case ENGINE_FAILED: return tr("Failed");
    case ENGINE_CONNECTING: return tr("Connecting");
    case ENGINE_STREAMING: return tr("Streaming");
    case ENGINE_PASSCODE_REQUIRED: return tr("Passcode needed");
    case ENGINE_OPEN_NO_MICROPHONE: return tr("No virtual microphone: start the device daemon and restart");
    case ENGINE_OPEN_MICROPHONE_SILENT: return tr("The virtual microphone does not answer: restart the device daemon");
    case ENGINE_OPEN_NO_CAMERA: return tr("No virtual camera: start the device daemon and restart");
    case ENGINE_OPEN_CAMERA_SILENT: return tr("The virtual camera does not answer: restart the device daemon");
    case ENGINE_OPEN_DEVICE_NOT_READY: return tr("The virtual devices are not ready: restart the device daemon");
    case ENGINE_OPEN_CAMERA_TOO_OLD: return tr("The virtual camera is too old: update the device daemon");
    default: return tr("Status %1").arg(value);
  }
}

void SlotPanel::setWaitingForDevices() {
  status_ = kWaitingForDevices;
  showStatus();
}

void SlotPanel::setStatus(int value) {
  status_ = value;
  // A new attempt drops the old reason, which would otherwise be shown with the next failure.
  // ENGINE_FAILED keeps it, so the reason may arrive before or after the status.
  if (value == ENGINE_CONNECTING || value == ENGINE_STREAMING) reason_.clear();
  showStatus();
}

void SlotPanel::setReason(const QString& reason) {
  reason_ = reason;
  showStatus();
}

QString SlotPanel::statusLine() const {
  QString line = statusText(status_);
  // A reason held in any other status stays stored but unseen.
  if (status_ == ENGINE_FAILED && !reason_.isEmpty()) line += ": " + reason_;
  return line;
}

void SlotPanel::showStatus() { status_label_->setText(statusLine()); }

void SlotPanel::phoneItem(int item, const QString& idText, const QString& name, bool current) {
  // Every refresh numbers its list from 0.
  if (item == 0) phones_->clear();
  // Passing phones_ as the parent appends the row and hands it to the list, which deletes it in
  // clear().
  auto* entry = new QListWidgetItem(current ? QStringLiteral("\u25B6 %1").arg(name) : name, phones_);
  entry->setData(kIdRole, idText);
  QFont f = entry->font();
  f.setBold(current);
  entry->setFont(f);
  if (current) phones_->setCurrentItem(entry);
}

void SlotPanel::setResolutions(const QStringList& resolutions) {
  // Read before clear(), which resets the index. The position is kept, not the text: with index 2
  // chosen, a new list of two entries falls back to 0.
  const int chosen = resolution_->currentIndex();
  resolution_->clear();
  for (const QString& r : resolutions) resolution_->addItem(r.isEmpty() ? tr("Automatic") : r);
  if (resolution_->count() == 0) resolution_->addItem(tr("Automatic"));
  resolution_->setCurrentIndex(chosen >= 0 && chosen < resolution_->count() ? chosen : 0);
}

void SlotPanel::setVideoSize(int width, int height) {
  size_label_->setText(width > 0 ? QStringLiteral("%1 \u00D7 %2").arg(width).arg(height) : tr("no picture"));
}
