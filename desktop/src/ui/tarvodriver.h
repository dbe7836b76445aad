// The device window: the program's one link to the connected device. It connects (device id,
// domain, portal credentials, library session), runs the question cycle on two timers (one
// question per tick, a pause between cycles), hands each complete cycle to the main window, and
// offers single reads and writes to the other windows.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "core/api_client.h"
#include "core/tarvo.h"
#include "ui/aled.h"

namespace brannic {

class TTarvoDevice : public QWidget {
 public:
  // `systemFile` holds the settings (section CommInitTarvo), `languageFile` the captions
  // (section Tarvodriver); either may be missing.
  TTarvoDevice(TUTarvo& tarvo, const QString& systemFile, const QString& languageFile,
               QWidget* parent = nullptr);

  int init(const QString& deviceid, TApiClient* apiClient);
  void startLog();
  void stopLog();
  void SetTarvoQuestion(const QString& profilePath);
  void setQuestions(const QStringList& questions) { Questions = questions; }
  QString Showquestions() const { return Questions.join('\n'); }
  QString ReadValue(int CMD, int address, int obj);
  QString SendValue(int value, int address, int obj);
  int GetResponsstatus(const QString& s) { return tarvo_.getResponseStatus(s); }
  QString GetDataList(const QString& s) { return tarvo_.JsonToValue(s); }
  void ResetLogVariables();
  bool TryPing() { return tarvo_.ping(device); }
  // The library wrapper the window talks through (the identity of the device that answered).
  TUTarvo& wrapper() { return tarvo_; }
  bool isEnabled();
  void scaleform() {}

  const QString& DeviceID() const { return device; }
  bool isInitialized() const { return initialized; }
  void setInitialized(bool value) { initialized = value; }
  bool logging() const { return Dologging; }

  // Fired after each complete cycle; TarvoResultstring holds its values until the hook returns.
  std::function<void()> OnCycleDone;
  // The main window's update step, run right after OnCycleDone.
  std::function<void()> MainUpdateStep;
  // Where the answers of the cycle are kept for the setpoint panel (index, answer).
  std::function<void(int, const QString&)> StoreResponse;
  // The "show read list" button's action: the main window shows the cycle read list.
  std::function<void()> ShowReadList;

  // Fields other windows read (names as the program uses them).
  QString device;
  QString TarvoResultstring;
  QStringList Questions;
  int queryCounter = 0;
  QStringList SetDatapointList;
  int SetDatapointListCount = 0;
  int Error_SetDatapointListCount = 0;
  bool IsLocalDevice = false;
  bool EnableContineousUpdate = false;
  bool Enable_debugShowExtendedVersionInfo = false;
  QString name, LastUser, LastPW, Domain;

  // Controls.
  QLabel* LblTarvo;
  TALed* LedTarvo;
  QLabel* lblConnectedUser;
  QLineEdit* streamDelayEdit;
  QPushButton* btnPing;
  QPushButton* BtnUpdate;
  QPushButton* ButErorlog;
  QPushButton* ButFlashDatalog;
  QPushButton* butChangeDeviceID;
  QPushButton* ButAccount;
  QPushButton* btnClearLog;
  QPushButton* btnShowReadList;
  QPlainTextEdit* memoDebug;
  QStatusBar* StatusBar;
  QLabel* statusPanels[3];
  QTimer* timerQuery;
  QTimer* timerLogger;

  void timerQueryTimer();
  void timerLoggerTimer();
  // The ping button's action (also run by the device selection dialog).
  void btnPingClick();

 private:
  void readSettings();
  void readTexts(const QString& languageFile);
  void consistencyCheck();
  void showProgress(TUTarvo& tarvo);

  TUTarvo& tarvo_;
  QString systemFile_;
  TApiClient* ApiClient = nullptr;
  bool initialized = false;
  bool enabled = false;
  bool Dologging = false;
  bool flipflop = false;
};

}  // namespace brannic
