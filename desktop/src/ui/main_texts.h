// The main window's texts from the language file: section HeadAppl (captions, menu entries,
// logging messages, the traffic button), the setpoint headlines, the data and user units, the
// device test's texts (section TestfileComport) and the tab-bar buttons' captions (section
// Tarvodriver).
#pragma once

#include <QString>
#include <QStringList>

namespace brannic {

class IniFile;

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

// All the main window's texts of one language file.
struct TMainTexts {
  THeadApplTexts HeadAppl;
  TMainMessagesText MessagesText;
  TButtonsText ButtonsText;
  QStringList SetpointHeadline;   // Col0 .. Col5 of section SetpointHeadlines
  QStringList DataUnits;          // section DataUnits, "code=text"
  QStringList UserUnits;          // section UserUnits, "key=text"
  QStringList TestComportLabels;  // section TestfileComport, "key=value"
  QString ButChangeIDText, ButFWupdateText, ButErrorlogText;

  // Reads the texts of `lang`; a missing key gives an empty text.
  static TMainTexts read(const IniFile& lang);
  // The text of key `key` of section TestfileComport, or of its entry `position` (from one).
  QString TestComportText(const QString& key) const;
  QString TestComportText(int position) const;
};

}  // namespace brannic
