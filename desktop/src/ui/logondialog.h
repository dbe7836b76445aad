// The logon dialog: the portal user name and password, and whether to prepare an offline
// session. On Ok a typed sentinel text stands for the stored (sealed) password; any other
// password is sealed and unsealed again through the sealing helpers.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>

#include "core/sealing.h"

namespace brannic {

class TTarvoLogOn : public QDialog {
 public:
  static constexpr const char* kDefaultSentinel = "KXBeltown";

  explicit TTarvoLogOn(QWidget* parent = nullptr);

  void EnterUserName(const QString& s) { EditUser->setText(s); }
  // The Ok step; false (the dialog stays open) when a helper could not do its part.
  bool OkStep();

  // Where the stored password comes from (the device window's LastPW).
  std::function<QString()> StoredPassword;
  // Where the machine key comes from (GetMachineKey unless replaced).
  std::function<QString()> MachineKey;
  SealingHelpers Helpers = SealingHelpers::defaults();
  // The text that stands for the stored password (setting StoredPasswordSentinel).
  QString Sentinel = QString::fromLatin1(kDefaultSentinel);

  QString LoginPassword;
  QString CLoginPassword;

  QLabel* LAbUser;
  QLineEdit* EditUser;
  QLabel* LabPW;
  QLineEdit* EditPW;
  QCheckBox* offLineSessionCheckBox;
  QPushButton* ButOk;
  QPushButton* ButCancel;
};

}  // namespace brannic
