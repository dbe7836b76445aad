// Windows whose contents come later: they exist already so that the start-up creates every
// window in its order. The main window is in mainform.h.
#pragma once

#include <QDialog>

#include "ui/mainform.h"

namespace brannic {

class TInputDialog : public QDialog {
 public:
  using QDialog::QDialog;
};

class TLoadSetpoints : public QDialog {
 public:
  using QDialog::QDialog;
};

}  // namespace brannic
