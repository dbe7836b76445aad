// The language dialog: one choice per "*.lng" file of the configuration folder; saving the
// choice writes it to the system file and restarts the program with the same arguments.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QList>
#include <QPushButton>
#include <QRadioButton>
#include <functional>

#include "ui/splash.h"

namespace brannic {

class Tlanguagedialog : public QDialog {
 public:
  explicit Tlanguagedialog(const TCurrentInifilesPath& paths, QWidget* parent = nullptr);

  // Reads the texts and rebuilds the group (run on every showing).
  void FormShow();
  void ButtonClick();
  // The selected file name, "" for none.
  QString selectedLanguage() const;

  // Starts a detached process; QProcess::startDetached unless replaced (tests).
  std::function<bool(const QString& program, const QStringList& arguments)> StartProcess;
  // Asks the program to end; a queued QApplication::quit unless replaced.
  std::function<void()> Quit;
  // The program and the arguments of the restart: this process's own unless set.
  QString RestartProgram;
  QStringList RestartArguments;

  TCurrentInifilesPath Paths;
  QString message_restart;
  QGroupBox* langgroup;
  QList<QRadioButton*> items;
  QPushButton* Button;

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace brannic
