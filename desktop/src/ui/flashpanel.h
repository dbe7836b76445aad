// The device window's flash datalog panel and its eeprom and error log reads: the two-thumb day
// slider over the logger's flash ring, the date edits, the read of the chosen period into an
// "FDlog_" file (offered for the chart), the raw eeprom list into an "EElist_" file, and the
// error log handed to the main window. What the main window gives (settings, the datalog
// header, showing a datalog, the error log page) comes through the hooks below.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "core/flash_datalog.h"
#include "ui/tracker2.h"

namespace brannic {

class TUTarvo;

// The state of one flash datalog read (the device window's record).
struct TFlashDatalog {
  int FLASHDATALOG_COUNT1 = 0;
  int FLASHDATALOG_COUNT2 = 0;
  TFlashRanges ranges;
  QStringList qlist;
  QStringList SL_Datalist;
  QString PathLastSavedFDFile;
};

// The profile's flash settings as the main window has them.
struct TFlashSettings {
  std::uint32_t DF_FDCountNum = 0;   // eeprom address of the two counters
  std::uint32_t ErrorLogOffset = 0;  // eeprom address of the error log table
  QString logFolder;                 // where "FDlog_" and "EElist_" files go
  QString flashProfile;              // the profile that draws a flash datalog; empty: none
};

// Texts of the language file (section Tarvodriver).
struct TFlashTexts {
  QString questiondatalog = QStringLiteral("Show the flash datalog now?");
  QString adjustdays = QStringLiteral("Number of days");
  QString adjustdaysheader = QStringLiteral("Days back");
  QString errorlogcounter = QStringLiteral("No flash datalog counters configured");
  QString ButGetFlashData = QStringLiteral("Get Data");
  QString labbegin = QStringLiteral("Today");
  QString labfinish = QStringLiteral("End");
  QString labfrom = QStringLiteral("Datum von :");
  QString labto = QStringLiteral("Datum bis :");

  // The keys of these texts in section Tarvodriver of the language file.
  static QStringList keys();
  // The texts of `languageFile`; a missing or empty key keeps the text above.
  static TFlashTexts read(const QString& languageFile);
};

class TFlashDatalogPanel : public QWidget {
 public:
  TFlashDatalogPanel(TUTarvo& tarvo, QWidget* parent = nullptr);

  void setDevice(const QString& device) { device_ = device; }
  // The device of each read when set (the device window's current one); else setDevice's.
  std::function<QString()> CurrentDevice;
  void setTexts(const TFlashTexts& texts);
  // Where the debug memo's lines go, and its clearing.
  std::function<void(const QString&)> Log;
  std::function<void()> ClearLog;
  std::function<TFlashSettings()> Settings;
  // The main window's datalog header line (appended to a finished flash datalog).
  std::function<QString()> DatalogHeader;
  // The main window shows the saved datalog with the flash profile (the answer was Yes).
  std::function<void(const QString& path, const QString& profile)> ShowDatalog;
  // The main window's error log evaluation of a raw word list.
  std::function<void(const QString&)> EvalErrorlog;

  // Handlers (the device window's buttons call them).
  void ButFlashDatalogClick();
  void GetFlashData();
  void SliderChange();
  void DateEditClick(QLineEdit* edit);
  void DateEditExit(QLineEdit* edit);
  void ButErorlogClick();
  void butGetEepromValuesClick();
  void BtnReadFlashClick();

  // Reads; `last` finishes the file. Each returns what the reader said.
  FlashReadResult ReadFlashDatalog(std::uint32_t address, std::uint32_t length, bool newList,
                                   bool last);
  QString ReadEepromRaw(std::uint32_t address, std::uint32_t length,
                        FlashReadResult* result = nullptr);

  TFlashDatalog FlashDatalog;
  TTrackBar2* DayTracker;
  QLabel* DT_LabelToday;
  QLabel* DT_LabelEndDay;
  QLabel* DT_LabelFrom;
  QLabel* DT_LabelTo;
  QLineEdit* DT_MaskeditStartDate;
  QLineEdit* DT_MaskeditEndDate;
  QPushButton* DT_GetData;
  // The debug panels' inputs (raw flash read, eeprom list).
  QLineEdit* editReadAddress;
  QLineEdit* editReadLength;
  QLineEdit* RErrorlogStart;
  QLineEdit* RErrorlogLength;
  QPushButton* BtnReadFlash;        // "Read Flash"
  QPushButton* butGetEepromValues;  // "Read Eeprom list"
  // Shows the raw flash read's and the eeprom list's inputs and buttons.
  void ShowDebugInputs(bool flash, bool eeprom);
  // The last "EElist_" file written.
  QString PathLastSavedEEFile;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void log(const QString& line);
  QString device() const { return CurrentDevice ? CurrentDevice() : device_; }
  void warnIncomplete(const FlashReadResult& r, const QString& what);
  TFlashSettings settings() const { return Settings ? Settings() : TFlashSettings(); }

  TUTarvo& tarvo_;
  QString device_;
  TFlashTexts texts_;
  bool warnedThisRead_ = false;
};

}  // namespace brannic
