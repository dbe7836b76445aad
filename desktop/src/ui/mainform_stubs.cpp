// Provisional bodies of main window methods that other topics provide. Each topic deletes its
// block here when it brings the real method in a .cpp of its own. Until then they keep the
// program running: the update step shows each cycle in the chart page's table, logging starts
// and stops the device window's cycle.
#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/status_unit.h"
#include "core/vexhal.h"
#include "ui/cycletable.h"
#include "ui/mainform.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

// ---- chart and logging (issue 48) -----------------------------------------------------------

void TFormMain::ReadUpdateTimerSettings() {
  const IniFile sys(Paths().Systemfile);
  const QString s = QStringLiteral("UpdateTimer");
  UpdateTimer->setInterval(sys.readInteger(s, QStringLiteral("Time"), 1000));
  UpdateTimerCallBackEvents.XAxisJump =
      static_cast<std::uint32_t>(sys.readInteger(s, QStringLiteral("XAxisJump"), 1000));
  UpdateTimerCallBackEvents.DatalogCount = static_cast<std::uint32_t>(
      qMax(1, sys.readInteger(s, QStringLiteral("DatalogCount"), 50000)));
}

void TFormMain::GraphInit(bool) {}

void TFormMain::ClearGraphPage() {}

void TFormMain::StartLog(bool, bool) {
  if (!ProfileLoaded) {
    ShowInfoMessage(QStringLiteral("Profile NOT loaded..."));
    return;
  }
  if (!TarvoDevice) return;
  RedrawStatusBar();
  TarvoDevice->startLog();
  TrafficButton->setText(ButtonsText.TrafficButtonON);
}

void TFormMain::StopLog() {
  if (TarvoDevice && TarvoDevice->logging()) TarvoDevice->stopLog();
  TrafficButton->setText(ButtonsText.TrafficButtonOFF);
}

void TFormMain::UpdateTimerTimer() { CycleTable->addCycle(UpdateTimerCallBackEvents.joined()); }

void TFormMain::SaveDataLogFile(const QString&) {}

std::vector<TGraphChannelState> TFormMain::GraphChannelStates() const {
  std::vector<TGraphChannelState> channels;
  for (const QString& point : GraphValues) {
    if (GetListField(point, 12) != QLatin1String("1")) continue;
    TGraphChannelState c;
    c.name = GetListField(point, 0).trimmed();
    c.colour = GetListField(point, 2);
    c.axis = GetListField(point, 1).trimmed().toInt() - 1;
    const QString key = QStringLiteral("graph %1").arg(channels.size());
    for (const QString& entry : VisibleGraph)
      if (entry.section('=', 0, 0).trimmed().compare(key, Qt::CaseInsensitive) == 0)
        c.visible = entry.section('=', 1).trimmed() != QLatin1String("0");
    channels.push_back(c);
  }
  return channels;
}

// ---- flash datalog, eeprom, error log (issue 51) --------------------------------------------

void TFormMain::ShowDebugPanels() {}

}  // namespace brannic
