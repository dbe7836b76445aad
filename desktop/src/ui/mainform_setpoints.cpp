// The main window's setpoint page: the page object (ui/setpoint_page) placed in the window, its
// connection to the setpoint panel, the device window, the value input dialog and the setpoint
// load dialog.
#include <QDateTime>
#include <QLocale>
#include <QVBoxLayout>

#include "core/desktop_settings.h"
#include "core/ini_file.h"
#include "ui/categorypanel.h"
#include "ui/finputdialog.h"
#include "ui/loadsetpointtodevice.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/setpoint_page.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

// Makes the page at the first call and refreshes its texts and dialogs at every call. Code in this
// window should reach the page through this method, not through the pointer, or it may meet a null
// or outdated page.
TSetpointPage& TFormMain::SetpointPage() {
  if (!SetpointPage_) {
    SetpointPage_ = new TSetpointPage(this);
    // The page itself stays hidden: its tree and grid are moved into the main window's layouts,
    // which become responsible for showing them.
    SetpointPage_->hide();
    TSetpointPage& page = *SetpointPage_;
    // The tree goes into the "Setpoints" category panel, the grid into the page's area.
    CategoryPanelSetpoint_->bodyLayout()->addWidget(page.SetpointTreeView);
    SetpointArea_->layout()->addWidget(page.SetpointGrid);
    // The hooks look up the device window and the panel when they are called, so either may be
    // made or removed later. Without a device window the page is told that no log is running.
    page.Logging = [this] { return TarvoDevice_ && TarvoDevice_->logging(); };
    page.CurrentLine = [this] {
      const QDateTime now = QDateTime::currentDateTime();
      const QLocale locale = QLocale::system();
      // Builds "count;date;time;values". The three strings go into one arg call, which fills them
      // in a single pass, so a percent sign with a digit inside the values isn't taken for a
      // placeholder.
      return QStringLiteral("%1;%2;%3;%4")
          .arg(CycleCount_)
          .arg(locale.toString(now.date(), QLocale::ShortFormat),
               locale.toString(now.time(), QLocale::LongFormat),
               UpdateTimerCallBackEvents_.joined());
    };
    page.SetCurrentWritelistCount = [this](int index) {
      if (ModbusPanel_) ModbusPanel_->CurrentWritelistCount = index;
    };
    page.StopLog = [this] { StopLog(); };
    page.EventLog = [this](const QString& line) { AddEvent(line); };
    page.ProfilePath = [this] { return currentprofilefile_; };
    page.Collect = [this](QStringList& strings, int& errors) {
      return CollectSetpointCycles(strings, errors);
    };
    // If ShowModal_ is set it runs the dialog in place of exec(), and its result is passed on as
    // the dialog's result.
    page.ExecDialog = [this](QDialog& d) { return ShowModal_ ? ShowModal_(d) : d.exec(); };
  }
  TSetpointPage& page = *SetpointPage_;
  // Texts and the other windows may change after the page was made: hand them over each time.
  if (!texts_.SetpointHeadline.isEmpty()) page.SetpointHeadline = texts_.SetpointHeadline;
  page.DataUnits = texts_.DataUnits;
  page.UserUnits = texts_.UserUnits;
  if (!texts_.HeadAppl.DialogSaveDatalogFile.isEmpty())
    page.DialogSaveDatalogFile = texts_.HeadAppl.DialogSaveDatalogFile;
  if (!texts_.HeadAppl.DialogOpenProfileCaption.isEmpty())
    page.DialogOpenProfileCaption = texts_.HeadAppl.DialogOpenProfileCaption;
  const QString accepted = TestComportText(1);
  if (!accepted.isEmpty()) page.TestfileComportText = accepted;
  // The hooks are set only when the page doesn't yet know this dialog. The pointer is handed over
  // after the comparison; doing it before would make the two equal and leave a new dialog without
  // hooks.
  if (page.InputDialog != InputDialog_ && InputDialog_) {
    InputDialog_->EventLog = [this](const QString& line) { AddEvent(line); };
    InputDialog_->DeviceReady = [this] {
      return TarvoDevice_ && TarvoDevice_->isInitialized() && TarvoDevice_->isEnabled();
    };
    InputDialog_->SendValue = [this](int value, int address, int obj) {
      return TarvoDevice_ ? TarvoDevice_->SendValue(value, address, obj) : QString();
    };
    InputDialog_->OnCloseQuery = [this] { RedrawStatusBar(); };
  }
  page.InputDialog = InputDialog_;
  if (page.LoadDialog != LoadSetpoints_ && LoadSetpoints_) {
    LoadSetpoints_->SetProductionMode(ModbusPanel_ && ModbusPanel_->doTest);
    LoadSetpoints_->EventLogHook = [this](const QString& line) { AddEvent(line); };
    LoadSetpoints_->StopLogHook = [this] { StopLog(); };
    // Copies the function the input dialog holds at this moment, so the block above has to run
    // first. If there is no input dialog, or its function is empty, the load dialog gets its own
    // way to the device below.
    LoadSetpoints_->SendValueHook =
        InputDialog_ ? InputDialog_->SendValue : std::function<QString(int, int, int)>();
    if (!LoadSetpoints_->SendValueHook)
      LoadSetpoints_->SendValueHook = [this](int value, int address, int obj) {
        return TarvoDevice_ ? TarvoDevice_->SendValue(value, address, obj) : QString();
      };
    LoadSetpoints_->SelectedSetpointParent = [this] {
      // Asks the page at each call, so the dialog sees the present selection and not the one from
      // when the hook was set.
      return SetpointPage().SelectedSetpointParent;
    };
    LoadSetpoints_->GetProfileListCellsNameValue = [this](const QString& device, QStringList& out,
                                                          int name, int value) {
      return GetProfileListCellsNameValue(device, out, name, value);
    };
    LoadSetpoints_->CollectHook = [this](QStringList& strings, int& errors) {
      // The load dialog only learns whether the time ran out: a stopped collection also counts as
      // true here.
      return CollectSetpointCycles(strings, errors) != CollectOutcome::TimedOut;
    };
  }
  page.LoadDialog = LoadSetpoints_;
  return page;
}

SetpointProfile TFormMain::SetpointProfileFromPanel() const {
  // Without the panel an empty profile is returned, so the callers need no check of their own.
  return ModbusPanel_ ? SetpointProfileOf(ModbusPanel_->FMDeviceList) : SetpointProfile();
}

int TFormMain::GetProfileListCellsNameValue(const QString& device, QStringList& resultsl,
                                            int NameCell, int ValueCell) const {
  // The namespace prefix picks the free function; the bare name would find this member instead.
  return brannic::GetProfileListCellsNameValue(SetpointProfileFromPanel(), device, resultsl,
                                               NameCell, ValueCell);
}

void TFormMain::BuildSetpointTree() {
  TSetpointPage& page = SetpointPage();
  // The page's copy of the profile is renewed before the tree is built from it, otherwise the tree
  // would show the devices of the former profile.
  page.Profile = SetpointProfileFromPanel();
  page.BuildSetpointTree();
}

void TFormMain::ArrangeSetpointPage() {
  SetpointPage().ArrangeSetpointPage();
  // Two thirds of the panel group for the setpoints, one third for the event log.
  if (auto* group = qobject_cast<QVBoxLayout*>(CategoryPanelGroup_->layout())) {
    group->setStretchFactor(CategoryPanelSetpoint_, 2);
    group->setStretchFactor(CategoryPanelEventlog_, 1);
  }
  CategoryPanelEventlog_->Expand();
}

void TFormMain::ShowSetpointValues(const QString& line) { SetpointPage().ShowSetpointValues(line); }

void TFormMain::Savesetpoints1Click() { SetpointPage().Savesetpoints1Click(); }

void TFormMain::SetpointSaveSetpoints(const QString& device) {
  SetpointPage().SetpointSaveSetpoints(device);
}

void TFormMain::Loadsetpointfromfile1Click() { SetpointPage().Loadsetpointfromfile1Click(); }

// Both outputs are reset first, so without a device window the caller gets an empty list, no
// errors and Stopped. The time limit is read from the system file at each call, so a changed
// setting applies to the next collection.
CollectOutcome TFormMain::CollectSetpointCycles(QStringList& valueStrings, int& errors) {
  valueStrings.clear();
  errors = 0;
  if (!TarvoDevice_) return CollectOutcome::Stopped;
  const int timeoutMs = DesktopSettings::read(IniFile(Paths().Systemfile)).setpointCollectTimeoutMs;
  return CollectTwoCycles(
      *TarvoDevice_, [this] { StartLog(false, true); }, [this] { StopLog(); }, timeoutMs,
      valueStrings, errors);
}

}  // namespace brannic
