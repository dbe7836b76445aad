// Brannic's main window: the tab pages (setpoints and chart), the tab-bar buttons, the menu, the
// status bar with the device window's LED, status and user labels, the hidden setpoint panel,
// and the window's start-up (command line, portal login loop, device test and profile choice),
// its timers and its closing.
//
// The members are grouped by topic; each topic keeps its methods in a .cpp of its own
// (mainform.cpp: creation, texts and layout, with the texts read by ui/main_texts.h;
// ui/startup_flow.h: the start-up step, command line, login and device test; mainform_start.cpp:
// the handlers that open other windows, timers, closing; mainform_profile.cpp: profiles;
// mainform_chart.cpp, mainform_setpoints.cpp, mainform_firmware.cpp and mainform_flash.cpp: the
// later topics).
#pragma once

#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QStringList>
#include <QTabWidget>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/api_client.h"
#include "core/command_line.h"
#include "core/setpoint_file.h"
#include "ui/main_texts.h"
#include "ui/setpoint_collect.h"
#include "ui/startup_flow.h"

namespace brannic {

class TCategoryPanel;
class TDataLogging;
class TDatalogImport;
class TFlashDatalogPanel;
class TScope;
class TCycleTable;
class TInputDialog;
class TLoadSetpoints;
class TModbusPanel;
class TSetpointPage;
class TSetupForm;
class TTarvoDevice;
class TTarvoLogOn;
class Tlanguagedialog;
struct TCurrentInifilesPath;

// The value texts of the current cycle and two settings of the update step.
struct TUpdateTimerCallBackEvents {
  QString str_ModbusSeriel;
  QString str_ModbusEthernet;
  QString str_RS232string1, str_RS232string2, str_RS232string3, str_RS232string4, str_RS232string5;
  std::uint32_t XAxisJump = 1000;
  std::uint32_t DatalogCount = 50000;
  // The seven strings joined in their order.
  QString joined() const {
    return str_ModbusSeriel + str_ModbusEthernet + str_RS232string1 + str_RS232string2 +
           str_RS232string3 + str_RS232string4 + str_RS232string5;
  }
  void clear() { *this = TUpdateTimerCallBackEvents{XAxisJump, DatalogCount}; }
  TUpdateTimerCallBackEvents() = default;
  TUpdateTimerCallBackEvents(std::uint32_t jump, std::uint32_t count)
      : XAxisJump(jump), DatalogCount(count) {}
};

// Section TarvoSection of the profile, and the flash datalog profile beside it.
struct TFlashPage {
  int DF_HPM_SNUM = 0;
  int DF_HPM_SETPKTNUM = 0;
  bool doFlashPage = false;
  bool doDebug = false;
  int DF_FDCountNum = 0;
  int ErrorLogOffset = 0;
  bool doErrorlog = false;
  QString FlashLogProfile;  // <profile folder>/<name>_Flash.pls
};

// The error log switches of the system file (section ErrorLog, ErrorlogQestions).
struct TErrorLogSettings {
  bool ErrorLogEnable = true;
  bool doIncludeValuesInFile = false;
  QStringList Qestion;  // section ErrorlogQestions, "key=value"
  // Set while logging runs with the error log questions ("Show Device Errorlog").
  bool ErrorLogActive = false;
  int ErrorLogCount = 0;
};

// One chart channel as the closing writes it back into the profile.
struct TGraphChannelState {
  QString name;
  QString colour;  // as stored in field 2 of a graph point
  int axis = 0;    // the Y axis index (from 0)
  bool visible = true;
};

class TFormMain : public QMainWindow {
 public:
  // Runs FormCreate.
  explicit TFormMain(QWidget* parent = nullptr);
  ~TFormMain() override;

  // ===================== the other windows and the seams ====================================
  // The other windows, handed over by the program's entry once they exist (null in tests that
  // leave them out).
  void setInputDialog(TInputDialog* dialog) { InputDialog_ = dialog; }
  void setTarvoDevice(TTarvoDevice* device) { TarvoDevice_ = device; }
  void setTarvoLogOn(TTarvoLogOn* logon) { TarvoLogOn_ = logon; }
  void setLanguageDialog(Tlanguagedialog* dialog) { LanguageDialog_ = dialog; }
  void setLoadSetpoints(TLoadSetpoints* dialog) { LoadSetpoints_ = dialog; }
  void setSetupForm(TSetupForm* form) { SetupForm_ = form; }
  TTarvoDevice* TarvoDevice() const { return TarvoDevice_; }
  TTarvoLogOn* TarvoLogOn() const { return TarvoLogOn_; }

  // Shows a dialog modally and gives its result (QDialog::exec unless replaced by tests).
  void setShowModal(std::function<int(QDialog&)> showModal) { ShowModal_ = std::move(showModal); }
  int showModal(QDialog& dialog) { return ShowModal_(dialog); }
  // The arguments of the command line without the program name (the process's own unless set
  // before the start-up step runs).
  void setArguments(const QStringList& arguments) { startup_->setArguments(arguments); }
  // Told of every complete cycle (its count from 1 and its values); the program logs them.
  void setCycleObserver(std::function<void(int cycle, const QString& values)> observer) {
    CycleObserver_ = std::move(observer);
  }
  // Runs once at the end of closing (the program ends its event loop there).
  void setOnClosed(std::function<void()> onClosed) { OnClosed_ = std::move(onClosed); }
  // Runs at the first show.
  void setOnFirstShow(std::function<void()> onFirstShow) { OnFirstShow_ = std::move(onFirstShow); }
  // The portal client of the run (made by the window's creation; tests put a double in).
  TApiClient& ApiClient() const { return *ApiClient_; }
  void setApiClient(std::unique_ptr<TApiClient> client) { ApiClient_ = std::move(client); }

  // The configuration paths of the run (the splash screen's record; an empty one before it).
  const TCurrentInifilesPath& Paths() const;
  TCurrentInifilesPath& MutablePaths();

  // ===================== start-up, command line, login loop, timers =========================
  void FormCreate();
  void InitTimerTimer();
  int EvalSystemParameters();
  int PortalLogin();
  void TestProfileTarvo();
  void DoPortScanMode();
  void DeleteTarvoUserFolder();
  void DeviceCycleDone();
  // Hands the device window the main window's cycle handlers (the first step of the start-up's
  // connected branch).
  void ConnectDeviceWindow();
  // Hands the device window what its show and close steps need of this window (its event log,
  // the error log and device-change switches); run by the start-up and before each showing.
  void ConnectDeviceWindowForm();
  void Setup1Click();
  void DeviceIDClick() { Setup1Click(); }
  void Tarvodebug1Click();
  void but_swupdateClick();
  void but_errorlogClick();
  void Changelanguage1Click();
  void Close1Click() { close(); }
  void FormKeyDown(QKeyEvent* event);
  void FormClose();
  void KeepAliveTimerTimer();
  void TimerLogAutostartTimer();
  void TarvoDeleteUsersTimer();
  bool closed() const { return closed_; }
  // What the start-up took from the command line and the system file, and its exit code.
  const TCommandLineParameters& CommandLineParameters() const {
    return startup_->CommandLineParameters();
  }
  int ExitCode() const { return startup_->ExitCode(); }
  bool doPortScan() const { return startup_->doPortScan(); }
  bool doAutoloadProfile() const { return startup_->doAutoloadProfile(); }
  const QStringList& AutoloadModels() const { return startup_->AutoloadModels(); }
  bool doLogAutoStart() const { return startup_->doLogAutoStart(); }
  bool ShowEEPanelRequested() const { return startup_->ShowEEPanelRequested(); }
  bool ShowFlashPanelRequested() const { return startup_->ShowFlashPanelRequested(); }
  // The debug log switch of the system file (read with the language texts).
  bool DebugEnable() const { return DebugEnable_; }
  const TUpdateTimerCallBackEvents& UpdateTimerCallBackEvents() const {
    return UpdateTimerCallBackEvents_;
  }

  QTimer* InitTimer() const { return InitTimer_; }                  // 200 ms, once
  QTimer* UpdateTimer() const { return UpdateTimer_; }              // never switched on
  QTimer* TimerLogAutostart() const { return TimerLogAutostart_; }  // 5000 ms
  QTimer* KeepAliveTimer() const { return KeepAliveTimer_; }        // 300000 ms, from creation
  QTimer* TarvoDeleteUsers() const { return TarvoDeleteUsers_; }    // 30000 ms

  // ===================== language texts, settings and layout ================================
  void LoadLanguageTexts();
  void FormResize();
  void StatusBarDrawPanel();
  // Places the device window's controls on the status bar again (the status bar's redraw).
  void RedrawStatusBar() { StatusBarDrawPanel(); }
  void TheTabChange(int index);
  void WindowSetpoint1Click();
  void WindowGraph1Click();
  // The text of key `key` of section TestfileComport, or of its entry `position` (from one).
  QString TestComportText(const QString& key) const;
  QString TestComportText(int position) const;
  // Adds a line to the event memo.
  void AddEvent(const QString& line);
  const TMainTexts& Texts() const { return texts_; }
  const QStringList& SetpointHeadline() const { return texts_.SetpointHeadline; }
  const TErrorLogSettings& ErrorLog() const { return ErrorLog_; }
  void setErrorLog(const TErrorLogSettings& settings) { ErrorLog_ = settings; }

  // The widgets other windows, the program's entry and tests reach.
  QTabWidget* TheTab() const { return TheTab_; }
  QWidget* TabSetpoint() const { return TabSetpoint_; }
  QWidget* TabGraph() const { return TabGraph_; }
  QPushButton* but_errorlog() const { return but_errorlog_; }
  QPushButton* but_swupdate() const { return but_swupdate_; }
  QPushButton* DeviceID() const { return DeviceID_; }
  QPushButton* TrafficButton() const { return TrafficButton_; }
  TCategoryPanel* CategoryPanelSetpoint() const { return CategoryPanelSetpoint_; }
  TCategoryPanel* CategoryPanelEventlog() const { return CategoryPanelEventlog_; }
  QPlainTextEdit* MemoEventLog() const { return MemoEventLog_; }
  QWidget* SetpointArea() const { return SetpointArea_; }
  QWidget* GraphControlsPanel() const { return GraphControlsPanel_; }
  QProgressBar* FileProgressBar() const { return FileProgressBar_; }
  // The status bar's four panels: 0 the device window's LED and status, 1 the user, 2 the file
  // progress bar, 3 the version.
  static constexpr int kStatusPanels = 4;
  QWidget* StatusPanel(int i) const { return StatusPanel_[i]; }
  QMenu* FileMenu() const { return FileMenu_; }
  QAction* OpenProfile2() const { return OpenProfile2_; }
  QAction* Tarvodebug1() const { return Tarvodebug1_; }
  QAction* WindowSetpoint1() const { return WindowSetpoint1_; }
  QAction* WindowGraph1() const { return WindowGraph1_; }
  QAction* Errorlog1() const { return Errorlog1_; }
  QAction* FlashDatalog1() const { return FlashDatalog1_; }
  QAction* Close1() const { return Close1_; }
  QAction* Setup1() const { return Setup1_; }
  QAction* Changelanguage1() const { return Changelanguage1_; }

  // ===================== profiles and the setpoint panel ====================================
  void OpenProfile(const QString& filename);
  void OpenFileProfile();
  void OpenProfile2Click();
  void ReloadDeviceData();
  QString PadCurrentProfileExtension(const QString& fname) const;
  void ReadFlashPageSettings(const QString& path);
  QString GetFlashLogProfilepath() const;
  QString GetFlashLogLogpath() const;
  void SaveVisibleGraph();
  void SaveGraphPoints();
  // Makes a new setpoint panel for the current paths and loads its structures.
  void CreateModbusPanel();
  // The cycle read list in a message box (the device window's "show read list" button).
  void ShowReadList();

  const QString& currentprofilefile() const { return currentprofilefile_; }
  bool ProfileLoaded() const { return ProfileLoaded_; }
  void setProfileLoaded(bool loaded) { ProfileLoaded_ = loaded; }
  const QStringList& FindGraphNameList() const { return FindGraphNameList_; }
  int GraphEnableCount() const { return GraphEnableCount_; }
  const TFlashPage& FlashPage() const { return FlashPage_; }
  void setFlashPage(const TFlashPage& page) { FlashPage_ = page; }
  TModbusPanel* ModbusPanel() const { return ModbusPanel_; }  // hidden, owned by the window

  // ===================== called by the start-up, provided by the later topics ================
  // Chart and logging.
  void ReadUpdateTimerSettings();
  void GraphInit(bool reset);
  void ClearGraphPage();
  void StartLog(bool QuestionEnable, bool ClearData);
  void StopLog();
  void UpdateTimerTimer();
  // Writes the collected datalog to `path` (closing, step 2).
  void SaveDataLogFile(const QString& path);
  // The chart's channels as the closing writes them back.
  std::vector<TGraphChannelState> GraphChannelStates() const;
  // Setpoints.
  void BuildSetpointTree();
  void ArrangeSetpointPage();
  // Flash datalog, eeprom, error log: shows the device window's eeprom and flash panels as the
  // command line asked (ShowEEPanelRequested, ShowFlashPanelRequested).
  void ShowDebugPanels();

  // ===================== chart and logging ==================================================
  // The chart page's scope widget, the logging and the imports (mainform_chart.cpp). The chart
  // is built by ReadUpdateTimerSettings, which the window's creation runs once its layout
  // stands; the scope uses the window's chart controls bar and file progress bar.
  void CreateGraph();
  void AddDatalogLineToGraph(const QString& line);
  void DrawGraphDatafromList(const QStringList& filelist, int LabelStepSize);
  double CalculateDatapointValue(int Count, const QString& s);
  void UpdateTestData(int page);
  void UpdateGraphScrollBar();
  void TrafficButtonClick();
  void StartLog1Click() { TrafficButtonClick(); }
  QString CreateDatalogHeader();
  void SaveUserDatalog1Click();
  void Exportdatatocsv1Click();
  void OpenDatalogFiles();
  void OpenDatalogfile1Click() { OpenDatalogFiles(); }
  void OpenSdDatalog();
  void Open_sd_datalogClick() { OpenSdDatalog(); }
  bool DatalogOn() const;
  // The VisibleGraph entries' values in order (one per chart channel).
  QStringList VisibleGraphValues() const;
  QStringList GraphPointKeys() const;  // of the current profile's section GraphPoints
  TScope* Graph() const { return Graph_; }

  // ===================== setpoints ==========================================================
  // The setpoint page (mainform_setpoints.cpp): its tree sits in CategoryPanelSetpoint, its grid
  // in SetpointArea; made at first use. The dialogs are connected to the page each time.
  TSetpointPage& SetpointPage();
  // Shows a datalog line's values on the setpoint page (the update step calls it).
  void ShowSetpointValues(const QString& line);
  void Savesetpoints1Click();
  void SetpointSaveSetpoints(const QString& device);
  void Loadsetpointfromfile1Click();
  // The setpoint panel's devices as the setpoint code reads them.
  SetpointProfile SetpointProfileFromPanel() const;
  int GetProfileListCellsNameValue(const QString& device, QStringList& resultsl, int NameCell,
                                   int ValueCell) const;
  // The wait for two collected cycles (setting SetpointCollectTimeout of section Brannic).
  CollectOutcome CollectSetpointCycles(QStringList& valueStrings, int& errors);

  // ===================== firmware and service ===============================================
  // Hands the device window the setup command its "Change DeviceID" runs (mainform_firmware.cpp).
  void ConnectFirmwareService();

  // ===================== flash datalog, eeprom, error log ===================================
  // Makes the device window's flash datalog panel (once) and wires the device window's
  // "Read Errorlog" and "Flash Datalog" buttons to it; run by the start-up.
  void AttachFlashPanel();
  // The profile's flash settings for the panel.
  struct TFlashSettings FlashSettings() const;
  // Decodes the raw error log table `s` onto the "ErrorLog" page and into its file.
  void EvalErrorlog(const QString& s);
  // Menu "Show Device Errorlog": logging restarts with the error log questions in the setpoint
  // panel's cycle list (only with a loaded profile).
  void Errorlog1Click();
  // Menu "FlashDatalog": the device window with its flash datalog panel open.
  void FlashDatalog1Click();
  // Shows a saved flash datalog with the flash profile (the panel's offer answered Yes).
  void ShowFlashDatalog(const QString& path, const QString& profile);
  TFlashDatalogPanel* FlashPanel() const { return FlashPanel_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildLayout();
  void buildMenus();
  void applyTexts();

  // The other windows and the seams.
  TInputDialog* InputDialog_ = nullptr;
  TTarvoDevice* TarvoDevice_ = nullptr;
  TTarvoLogOn* TarvoLogOn_ = nullptr;
  Tlanguagedialog* LanguageDialog_ = nullptr;
  TLoadSetpoints* LoadSetpoints_ = nullptr;
  TSetupForm* SetupForm_ = nullptr;
  std::function<int(QDialog&)> ShowModal_;
  std::function<void(int cycle, const QString& values)> CycleObserver_;
  std::function<void()> OnClosed_;
  std::function<void()> OnFirstShow_;

  // Start-up, command line, login loop, timers.
  std::unique_ptr<TStartupFlow> startup_;
  std::unique_ptr<TApiClient> ApiClient_;
  bool DebugEnable_ = false;
  TUpdateTimerCallBackEvents UpdateTimerCallBackEvents_;
  int CycleCount_ = 0;
  QTimer* InitTimer_;
  QTimer* UpdateTimer_;
  QTimer* TimerLogAutostart_;
  QTimer* KeepAliveTimer_;
  QTimer* TarvoDeleteUsers_;  // armed by the device selection

  // Language texts, settings and layout.
  TMainTexts texts_;
  TErrorLogSettings ErrorLog_;
  QTabWidget* TheTab_;
  QWidget* TabSetpoint_;
  QWidget* TabGraph_;
  QWidget* TabBarButtons_;  // the four buttons on the tab bar, at its right
  QPushButton* but_errorlog_;
  QPushButton* but_swupdate_;
  QPushButton* DeviceID_;
  QPushButton* TrafficButton_;
  // The setpoint page: the category panels at the left, the page's own area at the right.
  QSplitter* SetpointSplitter_;
  QWidget* CategoryPanelGroup_;
  TCategoryPanel* CategoryPanelSetpoint_;  // "Setpoints": the setpoint tree goes here
  TCategoryPanel* CategoryPanelEventlog_;  // "DebugLog": the event memo
  QPlainTextEdit* MemoEventLog_;
  QWidget* SetpointArea_;  // the setpoint grid goes here
  // The chart page's area; until the chart exists it shows one table row per cycle.
  QWidget* GraphArea_;
  TCycleTable* CycleTable_;
  // The chart controls bar below the pager.
  QWidget* GraphControlsPanel_;
  QScrollBar* GraphScroll_;
  QPushButton* GraphZoomMinusButton_;
  QPushButton* GraphZoomPlusButton_;
  QLabel* GraphZoomLabel_;
  QWidget* StatusPanel_[kStatusPanels];
  QProgressBar* FileProgressBar_;
  QLabel* VersionLabel_;
  QMenu* FileMenu_;
  QMenu* ComportMenu_;
  QMenu* LanguageMenu_;
  QAction* OpenProfile2_;
  QAction* OpenDatalogfile1_;
  QAction* Open_sd_datalog_;
  QAction* SaveUserDatalog1_;
  QAction* Tarvodebug1_;
  QAction* StartLog1_;
  QAction* WindowSetpoint1_;
  QAction* WindowGraph1_;
  QAction* Errorlog1_;
  QAction* FlashDatalog1_;
  QAction* Close1_;
  QAction* Setup1_;
  QAction* Changelanguage1_;

  // Profiles and the setpoint panel.
  QString currentprofilefile_;
  bool ProfileLoaded_ = false;
  QStringList GraphValues_;   // section GraphPoints, the values in file order
  QStringList VisibleGraph_;  // section VisibleGraph, "graph n=1|0"
  QStringList FindGraphNameList_;
  QStringList BinaryGraphList_;
  int GraphEnableCount_ = 0;
  double GraphZoomFactor_ = 1;
  TFlashPage FlashPage_;
  TModbusPanel* ModbusPanel_ = nullptr;

  // Chart and logging, setpoints, flash datalog.
  TScope* Graph_ = nullptr;
  std::shared_ptr<TDataLogging> Logging_;
  std::shared_ptr<TDatalogImport> Import_;
  TSetpointPage* SetpointPage_ = nullptr;
  TFlashDatalogPanel* FlashPanel_ = nullptr;

  bool shown_ = false;
  bool closed_ = false;
};

}  // namespace brannic
