/*
 * Keeps the phone's id unchanged for whoever reads the answer, beside the name put in the message;
 * the two widgets are children deleted with the dialog.
 */
#pragma once
// Asks for a phone's passcode, naming the phone.

#include <QByteArray>
#include <QDialog>

class QLabel;
class QLineEdit;

class PasscodeDialog : public QDialog {
  Q_OBJECT
 public:
  PasscodeDialog(const QByteArray& phoneId, const QString& phoneName, bool wrongBefore, QWidget* parent);
  QByteArray phoneId() const { return phoneId_; }
  QString passcode() const;
  void setWrongBefore(bool wrong);
  QString message() const;

 private:
  QByteArray phoneId_;
  QString name_;
  QLabel* message_;
  QLineEdit* passcode_;
};
