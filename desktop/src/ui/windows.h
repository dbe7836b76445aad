// Windows whose contents come later: they exist already so that the start-up creates every
// window in its order. The main window runs its first-show hook once (the start that the
// program has until the main window is complete).
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QShowEvent>
#include <functional>

#include "ui/finputdialog.h"
#include "ui/loadsetpointtodevice.h"

namespace brannic {

class TFormMain : public QMainWindow {
 public:
  using QMainWindow::QMainWindow;
  std::function<void()> OnFirstShow;
  // The main window's device test after a device was chosen (filled by the main window).
  std::function<void()> TestProfileTarvo;

 protected:
  void showEvent(QShowEvent* event) override {
    QMainWindow::showEvent(event);
    if (shown_) return;
    shown_ = true;
    if (OnFirstShow) OnFirstShow();
  }

 private:
  bool shown_ = false;
};

}  // namespace brannic
