#pragma once
// One slot's panel: its camera's name, its status in words, the phones it can stream, the
// phone's resolutions, connect by address and the choice of the preview.

#include <QGroupBox>
#include <QStringList>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

class SlotPanel : public QGroupBox {
  Q_OBJECT
 public:
  // The status shown until the slot is opened: it waits for its virtual devices.
  static constexpr int kWaitingForDevices = -100;

  explicit SlotPanel(int slot, QWidget* parent = nullptr);
  int slot() const { return slot_; }
  // "Tovek Webcam", "Tovek Webcam #2", ...
  static QString cameraName(int slot);
  static QString statusText(int value);

  void setWaitingForDevices();
  void setStatus(int value);
  // The library's newest warning or error about this slot.
  void setReason(const QString& reason);
  void phoneItem(int item, const QString& idText, const QString& name, bool current);
  void setResolutions(const QStringList& resolutions);
  void setVideoSize(int width, int height);
  QRadioButton* previewChoice() const { return preview_; }

  int status() const { return status_; }
  QString statusLine() const;

 signals:
  void selectRequested(const QString& idText);
  void resolutionChosen(int index);
  void connectRequested(const QString& address);

 private:
  void showStatus();

  int slot_;
  int status_ = kWaitingForDevices;
  QString reason_;
  QLabel* status_label_;
  QLabel* size_label_;
  QListWidget* phones_;
  QPushButton* stream_;
  QComboBox* resolution_;
  QLineEdit* address_;
  QPushButton* connect_;
  QRadioButton* preview_;
};
