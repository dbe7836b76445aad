// The device window: the program's one link to the connected device. It connects (device id,
// domain, portal credentials, library session), runs the question cycle on two timers (one
// question per tick, a pause between cycles), hands each complete cycle to the main window, and
// offers single reads and writes to the other windows.
#pragma once

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "core/api_client.h"
#include "core/firmware_update.h"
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
  // The keys this window and its flash datalog panel read from section Tarvodriver of the
  // language file.
  static QStringList TextKeys();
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
  // The main window's part of showing and closing the window: its event log, and its switches
  // read at each show (the profile enables the error log; the device may be changed, that is
  // no -devid was given). Unset switches count as off.
  std::function<void(const QString&)> AddEvent;
  std::function<bool()> ErrorlogEnabled;
  std::function<bool()> ChangeDeviceAllowed;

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

  QPushButton* btnTimerStartStop;
  // The flash datalog panel, once the main window has made it (a child of this window).
  QWidget* PanelFDDatalog = nullptr;
  // Takes `panel` as PanelFDDatalog, laid out above the memo.
  void setFlashDatalogPanel(QWidget* panel);

  void timerQueryTimer();
  void timerLoggerTimer();
  // Run when the window is shown and when it is closed (not on a plain hide).
  void FormShow();
  void FormClose();
  void btnTimerStartStopClick();

  // ---- firmware update and service functions (tarvodriver_service.cpp)
  // The continuous update test's state.
  struct TConUpdateTest {
    bool RPCEnableMultibleUpdate = false;
    int ContUpdateACK = 0;
    int ContUpdateNACK = 0;
    QString DateTimeStart;
    bool UseMultibleFiles = false;
    QStringList UseMultibleFilesList;
    QString UseMultibleFilesListFile;  // relative entries are taken from its folder
    int UseMultibleFilesActiveFileIndex = 0;
    QStringList UseMultibleFilesResultList;
  };
  std::unique_ptr<TFirmwareUpdate> Firmware;
  TConUpdateTest FConUpdateTest;
  QString factorydeviceid, factorycryptokey, useraccount;
  QByteArray factoryRecord;  // the 80-byte record "Save To Device" prepares
  // The main window's setup command (device selection dialog).
  std::function<void()> RunSetupCommand;
  QWidget* PanelDevice;
  QPushButton *btnUserAccount, *btnCryptoKey, *btnDeviceID, *btnSaveInfo;
  QLabel *lblDeviceID, *lblCryptoKey, *LblJson;
  QPushButton *BtnWriteFlash, *Button1, *ExtendedSystemVersion, *ButContUpdate;
  QTimer* TimerContUpdate;
  QString& CurrentUpdateSWFile() { return Firmware->CurrentUpdateSWFile; }
  bool SelectUpdateFile();
  bool UpdateSW(const QString& UpdateswFile);
  void BtnUpdateClick();
  // The ping button's action (also run by the device selection dialog).
  void btnPingClick();
  void butChangeDeviceIDClick();
  void ButAccountClick();
  void btnUserAccountClick();
  void btnCryptoKeyClick();
  void btnDeviceIDClick();
  void btnSaveInfoClick();
  void BtnWriteFlashClick();
  void Button1Click();
  void ExtendedSystemVersionClick();
  void ButContUpdateClick();
  void TimerContUpdateTimer();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void readSettings();
  void readTexts(const QString& languageFile);
  void consistencyCheck();
  void showProgress(TUTarvo& tarvo);
  void setupService();
  void updateFactoryPanel();
  void continuousUpdateDone(bool result);
  void setServiceEnabled(bool on);

  TUTarvo& tarvo_;
  QString systemFile_;
  TApiClient* ApiClient = nullptr;
  bool initialized = false;
  bool enabled = false;
  bool Dologging = false;
  bool flipflop = false;
};

}  // namespace brannic
