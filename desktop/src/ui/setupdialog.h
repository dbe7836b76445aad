// The device selection dialog: the device id typed or picked from the devices on the local
// network, connected through the device window, or tested with a ping.
#pragma once

#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <functional>

namespace brannic {

class TApiClient;
class TTarvoDevice;
class TUTarvo;

class TSetupForm : public QDialog {
 public:
  TSetupForm(TTarvoDevice& device, const QString& languageFile, QWidget* parent = nullptr);

  void FormInit();
  void GetLocalDevices();
  bool IsLocalDevice(const QString& deviceID) const;
  void ButCommOkClick();
  void butpingClick();

  TApiClient* ApiClient = nullptr;
  // The library wrapper that lists the local devices (the program's one wrapper unless set).
  TUTarvo* Wrapper = nullptr;
  // The main window's device test and status bar, run after a successful connection.
  std::function<void()> TestProfileTarvo;
  std::function<void()> RedrawStatusBar;

  QTabWidget* tabs;
  QWidget* TabSheet;
  QLineEdit* txtRemote;
  QPushButton* ButDeviceSearch;
  QListWidget* ListBoxLocalDevices;
  QPushButton* butping;
  QPushButton* ButCommOk;
  QPushButton* ButCommCancel;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Shows the warnings for -3 and 1030; false for any other result.
  bool refusal(int result);
  TTarvoDevice& device_;
};

}  // namespace brannic
