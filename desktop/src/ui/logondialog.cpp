/*
 * Builds the logon box and, on Ok, turns the password entry into a sealed and a clear form. The
 * dialog is accepted only when OkStep returns true; a problem is shown as a warning and the box
 * stays open. Cancel rejects without running OkStep. CLoginPassword holds the sealed form and
 * LoginPassword the clear one.
 */
#include "ui/logondialog.h"

#include <QGridLayout>
#include <QHBoxLayout>

#include "core/status_unit.h"

namespace brannic {

TTarvoLogOn::TTarvoLogOn(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tarvo Logon"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint);
  setFixedSize(273, 161);
  LAbUser = new QLabel(QStringLiteral("User"), this);
  EditUser = new QLineEdit(this);
  LabPW = new QLabel(QStringLiteral("Password"), this);
  EditPW = new QLineEdit(this);
  EditPW->setEchoMode(QLineEdit::Password);
  offLineSessionCheckBox = new QCheckBox(QStringLiteral("Prepare offline session"), this);
  offLineSessionCheckBox->setToolTip(QStringLiteral(
      "Check this box if you want to be able to work with local device while the PC is not "
      "connected to the internet. This will prevent access to any non-local devices."));
  ButOk = new QPushButton(QStringLiteral("Ok"), this);
  ButCancel = new QPushButton(QStringLiteral("Cancel"), this);
  // A dialog would otherwise let Enter press an auto-default button. Enter in the password box is
  // wired to Ok below, so leaving this on could run the Ok step twice for one key press.
  ButOk->setAutoDefault(false);
  ButCancel->setAutoDefault(false);

  auto* grid = new QGridLayout(this);
  grid->addWidget(LAbUser, 0, 0);
  grid->addWidget(EditUser, 0, 1);
  grid->addWidget(LabPW, 1, 0);
  grid->addWidget(EditPW, 1, 1);
  grid->addWidget(offLineSessionCheckBox, 2, 0, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButOk);
  buttons->addWidget(ButCancel);
  grid->addLayout(buttons, 3, 0, 1, 2);

  MachineKey = [] { return GetMachineKey(); };
  connect(ButOk, &QPushButton::clicked, this, [this] {
    if (OkStep()) done(QDialog::Accepted);
  });
  connect(ButCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  // Enter in the password box clicks Ok.
  connect(EditPW, &QLineEdit::returnPressed, ButOk, &QPushButton::click);
}

bool TTarvoLogOn::OkStep() {
  const QString key = MachineKey ? MachineKey() : QString();
  QString problem;
  // The match is exact and case-sensitive. The stored password is already sealed, so it must not
  // be sealed a second time.
  if (EditPW->text() == Sentinel) {
    CLoginPassword = StoredPassword ? StoredPassword() : QString();
  } else {
    const SealResult sealed = SealPassword(EditPW->text(), key, Helpers);
    CLoginPassword = sealed.text;
    problem = sealed.problem;
  }
  if (problem.isEmpty()) {
    // Both branches meet here, so a stored password is checked by unsealing it with the same key
    // as a freshly sealed one.
    const SealResult clear = UnsealPassword(CLoginPassword, key, Helpers);
    LoginPassword = clear.text;
    problem = clear.problem;
  } else {
    // Drops the clear text of an earlier try when sealing fails.
    LoginPassword.clear();
  }
  if (!problem.isEmpty()) {
    ShowWarningMessage(problem);
    return false;
  }
  return true;
}

}  // namespace brannic
