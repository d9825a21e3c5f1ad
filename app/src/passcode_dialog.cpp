/*
 * Builds a form of message label, masked line edit and OK/Cancel buttons, then lets
 * setWrongBefore() write the first message, so the first question and a repeated one share their
 * wording. Either button only sets the dialog's result; what was typed stays readable through
 * passcode() until setWrongBefore() clears it.
 */
#include "passcode_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

PasscodeDialog::PasscodeDialog(const QByteArray& phoneId, const QString& phoneName, bool wrongBefore, QWidget* parent)
    : QDialog(parent), phoneId_(phoneId), name_(phoneName) {
  setObjectName("passcodeDialog");
  setWindowTitle(tr("Passcode for %1").arg(phoneName));
  auto* layout = new QVBoxLayout(this);
  message_ = new QLabel(this);
  message_->setObjectName("message");
  message_->setWordWrap(true);
  // The name inside the message comes from the phone, so markup in it must show as typed
  // characters.
  message_->setTextFormat(Qt::PlainText);
  layout->addWidget(message_);
  passcode_ = new QLineEdit(this);
  passcode_->setObjectName("passcode");
  passcode_->setEchoMode(QLineEdit::Password);
  layout->addWidget(passcode_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setWrongBefore(wrongBefore);
}

QString PasscodeDialog::passcode() const { return passcode_->text(); }

// Rebuilds the text from name_, so repeated calls do not pile up the first sentence.
void PasscodeDialog::setWrongBefore(bool wrong) {
  QString text = tr("The phone \u201C%1\u201D asks for its passcode. Enter the passcode the phone shows.").arg(name_);
  if (wrong) text = tr("The passcode was wrong.") + " " + text;
  message_->setText(text);
  passcode_->clear();
}

QString PasscodeDialog::message() const { return message_->text(); }
