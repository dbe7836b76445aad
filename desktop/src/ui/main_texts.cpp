/*
 * Copies the main window's texts out of a language file into a plain value and answers lookups in
 * its device-test section. The result keeps no link to the IniFile, so another language needs a
 * new read. Captions are stored one by one, while the unit and device-test sections stay raw
 * lines; both TestComportText overloads split such a line at its first equals sign on each call.
 */
#include "ui/main_texts.h"

#include "core/ini_file.h"

namespace brannic {

TMainTexts TMainTexts::read(const IniFile& lang) {
  TMainTexts texts;
  const QString h = QStringLiteral("HeadAppl");
  auto t = [&](const char* key) { return lang.readString(h, QString::fromLatin1(key)); };
  THeadApplTexts& head = texts.HeadAppl;
  head.appl_title = t("appl_title");
  head.TabSetpoint = t("TabSetpoint");
  head.TabGraph = t("TabGraph");
  head.CategoryPanelSetpoint = t("CategoryPanelSetpoint");
  head.CategoryPanelEventlog = t("CategoryPanelEventlog");
  head.FileMenu_Caption = t("FileMenu_Caption");
  head.FileMenu_OpenProfile = t("FileMenu_OpenProfile");
  head.FileMenu_OpenDatalogFile = t("FileMenu_OpenDatalogFile");
  head.FileMenu_SaveUserDatalog = t("FileMenu_SaveUserDatalog");
  head.FileMenu_Tarvo = t("FileMenu_Tarvo");
  head.FileMenu_StartLog = t("FileMenu_StartLog");
  head.FileMenu_CloseProgram = t("FileMenu_CloseProgram");
  head.FileMenu_Activepage_setpoint = t("FileMenu_Activepage_setpoint");
  head.FileMenu_Activepage_graph = t("FileMenu_Activepage_graph");
  head.ComportMenu_Caption = t("ComportMenu_Caption");
  head.ComportMenu_Setup = t("ComportMenu_Setup");
  head.Language_caption = t("Language_caption");
  head.LanguageMenu_Setup = t("LanguageMenu_Setup");
  head.PopupMenu_GraphToolbar = t("PopupMenu_GraphToolbar");
  head.PopupMenu_Hold = t("PopupMenu_Hold");
  head.PopupMenu_ZoomAll = t("PopupMenu_ZoomAll");
  head.PopupMenu_ClearGraph = t("PopupMenu_ClearGraph");
  head.PopupMenu_Exportdatatocsv = t("PopupMenu_Exportdatatocsv");
  head.DialogOpenProfileCaption = t("DialogOpenProfileCaption");
  head.DialogOpenDatalogFileCaption = t("DialogOpenDatalogFileCaption");
  head.DialogSaveDatalogFile = t("DialogSaveDatalogFile");
  texts.MessagesText.MessageClearGraphData = t("MessageClearGraphData");
  texts.MessagesText.MessageLoggingStart = t("MessageLoggingStart");
  texts.MessagesText.MessageLoggingStop = t("MessageLoggingStop");
  texts.MessagesText.MessageStopLog = t("MessageStopLog");
  texts.ButtonsText.TrafficButtonON = t("TrafficButtonON");
  texts.ButtonsText.TrafficButtonOFF = t("TrafficButtonOFF");

  // Appends an entry for each column even when its key is missing, so list index i stays in step
  // with Col i.
  for (int i = 0; i < 6; ++i)
    texts.SetpointHeadline << lang.readString(QStringLiteral("SetpointHeadlines"),
                                              QStringLiteral("Col%1").arg(i));
  texts.DataUnits = lang.readSectionValues(QStringLiteral("DataUnits"));
  texts.UserUnits = lang.readSectionValues(QStringLiteral("UserUnits"));
  texts.TestComportLabels = lang.readSectionValues(QStringLiteral("TestfileComport"));
  const QString driver = QStringLiteral("Tarvodriver");
  texts.ButChangeIDText = lang.readString(driver, QStringLiteral("ButChangeID"));
  texts.ButFWupdateText = lang.readString(driver, QStringLiteral("ButFWupdate"));
  texts.ButErrorlogText = lang.readString(driver, QStringLiteral("ButErrorlog"));
  return texts;
}

// Ignores case, and the first match wins: with "Port=COM3", key "port" compares the four
// characters before the sign and returns "COM3". An entry without a sign gives -1, for which
// left() returns the whole entry and mid(0) does too, so it matches and returns its full text. No
// match gives an empty text.
QString TMainTexts::TestComportText(const QString& key) const {
  for (const QString& entry : TestComportLabels) {
    const int eq = static_cast<int>(entry.indexOf('='));
    if (entry.left(eq).compare(key, Qt::CaseInsensitive) == 0) return entry.mid(eq + 1);
  }
  return {};
}

// Position 1 is list index 0. value() yields an empty string outside the list, so position 0 or
// one past the end returns an empty text. Only the first equals sign splits: "a=b=c" gives "b=c".
QString TMainTexts::TestComportText(int position) const {
  const QString entry = TestComportLabels.value(position - 1);
  return entry.mid(entry.indexOf('=') + 1);
}

}  // namespace brannic
