// Brannic's main window: the tab pages (setpoints and chart), the tab-bar buttons, the menu, the
// status bar with the device window's LED, status and user labels, the hidden setpoint panel,
// and the window's start-up (command line, portal login loop, device test and profile choice),
// its timers and its closing.
//
// The members are grouped by topic; each topic keeps its methods in a .cpp of its own
// (mainform.cpp: creation, texts and layout; mainform_start.cpp: start-up, login, device test,
// timers, closing; mainform_profile.cpp: profiles; mainform_chart.cpp, mainform_setpoints.cpp,
// mainform_firmware.cpp and mainform_flash.cpp: the later topics).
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
#include "ui/setpoint_collect.h"

namespace brannic {

class TCategoryPanel;
class TDataLogging;
class TDatalogImport;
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

// Texts of section HeadAppl of the language file.
struct THeadApplTexts {
  QString appl_title;
  QString TabSetpoint, TabGraph;
  QString CategoryPanelSetpoint, CategoryPanelEventlog;
  QString FileMenu_Caption, FileMenu_OpenProfile, FileMenu_OpenDatalogFile,
      FileMenu_SaveUserDatalog, FileMenu_Tarvo, FileMenu_StartLog, FileMenu_CloseProgram;
  QString FileMenu_Activepage_setpoint, FileMenu_Activepage_graph;
  QString ComportMenu_Caption, ComportMenu_Setup;
  QString Language_caption, LanguageMenu_Setup;
  QString PopupMenu_GraphToolbar, PopupMenu_Hold, PopupMenu_ZoomAll, PopupMenu_ClearGraph,
      PopupMenu_Exportdatatocsv;
  QString DialogOpenProfileCaption, DialogOpenDatalogFileCaption, DialogSaveDatalogFile;
};

// The logging texts of section HeadAppl.
struct TMainMessagesText {
  QString MessageClearGraphData;
  QString MessageLoggingStart;
  QString MessageLoggingStop;
  QString MessageStopLog;
};

struct TButtonsText {
  QString TrafficButtonON;
  QString TrafficButtonOFF;
};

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
  // The other windows, set by the program's entry once they exist (null in tests that leave
  // them out).
  TInputDialog* InputDialog = nullptr;
  TTarvoDevice* TarvoDevice = nullptr;
  TTarvoLogOn* TarvoLogOn = nullptr;
  Tlanguagedialog* LanguageDialog = nullptr;
  TLoadSetpoints* LoadSetpoints = nullptr;
  TSetupForm* SetupForm = nullptr;

  // Shows a dialog modally and gives its result (QDialog::exec unless replaced by tests).
  std::function<int(QDialog&)> ShowModal;
  // The arguments of the command line without the program name (the process's own unless set
  // before the start-up step runs).
  QStringList Arguments;
  // Told of every complete cycle (its count from 1 and its values); the program logs them.
  std::function<void(int cycle, const QString& values)> CycleObserver;
  // Runs once at the end of closing (the program ends its event loop there).
  std::function<void()> OnClosed;
  // Runs at the first show.
  std::function<void()> OnFirstShow;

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
  const TCommandLineParameters& CommandLineParameters() const { return _commandLineParameters; }
  bool closed() const { return closed_; }

  std::unique_ptr<TApiClient> ApiClient;
  TCommandLineParameters _commandLineParameters;
  bool ShowButtonDevid = false;
  struct {
    bool doPortScan = false;
  } PortScan;
  struct {
    bool doAutoloadProfile = false;
    QStringList ItemNumber;  // section ModelFamily, "key=value"
    QStringList Model;       // section ModelProfile, "key=value"
  } AutoLoadProfile;
  struct {
    bool doLogAutoStart = false;
  } LogAutoStart;
  bool DebugEnable = false;
  struct {
    QStringList labels;  // section TestfileComport, "key=value"
  } TestComportLabels;
  TUpdateTimerCallBackEvents UpdateTimerCallBackEvents;
  int CycleCount = 0;
  // The exit code of the run when the window closes (1 after a bad command line or login).
  int ExitCode = 0;
  // Set by -debugShowEEPanel true and -debugShowFlashPanel true.
  bool ShowEEPanelRequested = false;
  bool ShowFlashPanelRequested = false;

  QTimer* InitTimer;          // 200 ms, once
  QTimer* UpdateTimer;        // never switched on; the device cycle drives the update step
  QTimer* TimerLogAutostart;  // 5000 ms
  QTimer* KeepAliveTimer;     // 300000 ms, from creation
  QTimer* TarvoDeleteUsers;   // 30000 ms, armed by the device selection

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

  THeadApplTexts HeadAppl;
  TMainMessagesText MessagesText;
  TButtonsText ButtonsText;
  QStringList SetpointHeadline;  // Col0 .. Col5 of section SetpointHeadlines
  QStringList DataUnits;         // section DataUnits, "code=text"
  QStringList UserUnits;         // section UserUnits, "key=text"
  QString ButChangeIDText, ButFWupdateText, ButErrorlogText;
  TErrorLogSettings ErrorLog;

  QTabWidget* TheTab;
  QWidget* TabSetpoint;
  QWidget* TabGraph;
  QWidget* TabBarButtons;  // the four buttons on the tab bar, at its right
  QPushButton* but_errorlog;
  QPushButton* but_swupdate;
  QPushButton* DeviceID;
  QPushButton* TrafficButton;
  // The setpoint page: the category panels at the left, the page's own area at the right.
  QSplitter* SetpointSplitter;
  QWidget* CategoryPanelGroup;
  TCategoryPanel* CategoryPanelSetpoint;  // "Setpoints": the setpoint tree goes here
  TCategoryPanel* CategoryPanelEventlog;  // "DebugLog": the event memo
  QPlainTextEdit* MemoEventLog;
  QWidget* SetpointArea;  // the setpoint grid goes here
  // The chart page's area; until the chart exists it shows one table row per cycle.
  QWidget* GraphArea;
  TCycleTable* CycleTable;
  // The chart controls bar below the pager.
  QWidget* GraphControlsPanel;
  QScrollBar* GraphScroll;
  QPushButton* GraphZoomMinusButton;
  QPushButton* GraphZoomPlusButton;
  QLabel* GraphZoomLabel;
  // The status bar's four panels: 0 the device window's LED and status, 1 the user, 2 the file
  // progress bar, 3 the version.
  QWidget* StatusPanel[4];
  QProgressBar* FileProgressBar;
  QLabel* VersionLabel;
  // Menus.
  QMenu* FileMenu;
  QMenu* ComportMenu;
  QMenu* LanguageMenu;
  QAction* OpenProfile2;
  QAction* OpenDatalogfile1;
  QAction* Open_sd_datalog;
  QAction* SaveUserDatalog1;
  QAction* Tarvodebug1;
  QAction* StartLog1;
  QAction* WindowSetpoint1;
  QAction* WindowGraph1;
  QAction* Errorlog1;
  QAction* FlashDatalog1;
  QAction* Close1;
  QAction* Setup1;
  QAction* Changelanguage1;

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

  QString currentprofilefile;
  bool ProfileLoaded = false;
  QStringList GraphValues;   // section GraphPoints, the values in file order
  QStringList VisibleGraph;  // section VisibleGraph, "graph n=1|0"
  QStringList FindGraphNameList;
  QStringList BinaryGraphList;
  int GraphEnableCount = 0;
  double GraphZoomFactor = 1;
  TFlashPage FlashPage;
  TModbusPanel* ModbusPanel = nullptr;  // hidden, owned by the window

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

  // ===================== chart and logging (issue 48) =======================================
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

  TScope* Graph = nullptr;
  std::shared_ptr<TDataLogging> Logging;
  std::shared_ptr<TDatalogImport> Import;

  // ===================== setpoints (issue 49) ===============================================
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
  TSetpointPage* SetpointPage_ = nullptr;

  // ===================== firmware and service (issue 50) ====================================
  // Hands the device window the setup command its "Change DeviceID" runs (mainform_firmware.cpp).
  void ConnectFirmwareService();

  // ===================== flash datalog, eeprom, error log (issue 51) ========================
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
  class TFlashDatalogPanel* FlashPanel = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildLayout();
  void buildMenus();
  void applyTexts();
  bool shown_ = false;
  bool closed_ = false;
};

}  // namespace brannic
