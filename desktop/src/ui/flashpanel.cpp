/*
 * Lets the user choose a span of days and reads that part of the logger's flash datalog into a
 * file. Opening the panel reads two counters from the eeprom; the second sets the slider's upper
 * thumb, the first is used by GetFlashData to turn the slider positions into up to three address
 * ranges. Slider and date fields mirror each other. The ranges are read in order into one shared
 * list, and the last one adds the header, saves the file and offers to show it. The error log and
 * the debug reads use the same reader and the same warning flag.
 */
#include "ui/flashpanel.h"

#include <QEvent>
#include <QFont>
#include <QResizeEvent>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/tarvo.h"
#include "core/vexhal.h"

namespace brannic {

namespace {
// The mask edit's form "T:ddd" "S:hh" "M:mm", unfilled places shown as '_'.
const char kDateMask[] = "\\T\\:000\\S\\:00\\M\\:00;_";

// Text that is empty, negative, too large or not decimal gives the fallback: "12" gives 12, "-1"
// does not.
std::uint32_t numberOr(const QString& text, std::uint32_t fallback) {
  bool ok = false;
  const std::uint32_t value = text.trimmed().toUInt(&ok);
  return ok ? value : fallback;
}
}  // namespace

namespace {
// Ties a language file key to the member that holds its text. keys() and read() both walk the
// table, so a new text needs only a new row here.
struct FlashTextKey {
  const char* key;
  QString TFlashTexts::*text;
};
constexpr FlashTextKey kFlashTextKeys[] = {{"questiondatalog", &TFlashTexts::questiondatalog},
                                           {"adjustdays", &TFlashTexts::adjustdays},
                                           {"adjustdaysheader", &TFlashTexts::adjustdaysheader},
                                           {"errorlogcounter", &TFlashTexts::errorlogcounter},
                                           {"ButGetFlashData", &TFlashTexts::ButGetFlashData},
                                           {"labbegin", &TFlashTexts::labbegin},
                                           {"labfinish", &TFlashTexts::labfinish},
                                           {"labfrom", &TFlashTexts::labfrom},
                                           {"labto", &TFlashTexts::labto}};
}  // namespace

QStringList TFlashTexts::keys() {
  QStringList out;
  for (const FlashTextKey& k : kFlashTextKeys) out << QString::fromLatin1(k.key);
  return out;
}

TFlashTexts TFlashTexts::read(const QString& languageFile) {
  // Starts from the built-in texts and replaces just those with a non-empty entry, so a missing
  // file or key still leaves usable labels.
  TFlashTexts texts;
  if (languageFile.isEmpty()) return texts;
  const IniFile ini(languageFile);
  for (const FlashTextKey& k : kFlashTextKeys) {
    const QString value = ini.readString(QStringLiteral("Tarvodriver"), QString::fromLatin1(k.key));
    if (!value.isEmpty()) texts.*k.text = value;
  }
  return texts;
}

TFlashDatalogPanel::TFlashDatalogPanel(TUTarvo& tarvo, QWidget* parent)
    : QWidget(parent), tarvo_(tarvo) {
  setObjectName(QStringLiteral("PanelFDDatalog"));
  resize(700, 300);
  // Room for the slider, the date row, the button and the debug row (placed in resizeEvent).
  setMinimumSize(700, 220);
  DayTracker = new TTrackBar2(this);
  DayTracker->setObjectName(QStringLiteral("DayTracker"));
  DayTracker->resize(600, 60);
  DayTracker->SetSecondThumb(true);
  DayTracker->SetMin(0);
  DayTracker->SetMax(kFlashBlocks);
  DayTracker->SetTickStyle(TTickStyle::tiLine);
  DayTracker->SetTickInterval(kFlashBlocks / 20);
  DayTracker->SetThumbColor(QColor(0, 255, 0));  // lime
  // SliderChange writes to the date fields, which are created further down, so nothing may move
  // the slider before they exist.
  DayTracker->OnChange = [this](TTrackBar2&) { SliderChange(); };

  QFont big = font();
  big.setPointSize(12);
  QFont small = font();
  small.setPointSize(8);
  DT_LabelToday = new QLabel(this);
  DT_LabelEndDay = new QLabel(this);
  DT_LabelToday->setFont(big);
  DT_LabelEndDay->setFont(big);
  DT_LabelFrom = new QLabel(this);
  DT_LabelTo = new QLabel(this);
  DT_MaskeditStartDate = new QLineEdit(this);
  DT_MaskeditEndDate = new QLineEdit(this);
  for (QLineEdit* edit : {DT_MaskeditStartDate, DT_MaskeditEndDate}) {
    edit->setFont(small);
    edit->setInputMask(QString::fromLatin1(kDateMask));
    // The filter catches the mouse release that opens the question for the number of days; typed
    // changes come in through editingFinished.
    edit->installEventFilter(this);
    QObject::connect(edit, &QLineEdit::editingFinished, this, [this, edit] { DateEditExit(edit); });
  }
  DT_MaskeditStartDate->setObjectName(QStringLiteral("DT_MaskeditStartDate"));
  DT_MaskeditEndDate->setObjectName(QStringLiteral("DT_MaskeditEndDate"));
  DT_GetData = new QPushButton(this);
  DT_GetData->setObjectName(QStringLiteral("DT_GetData"));
  DT_GetData->setFont(big);
  QObject::connect(DT_GetData, &QPushButton::clicked, this, [this] { GetFlashData(); });

  // The debug panels' inputs; the device window shows them with its debug options.
  editReadAddress = new QLineEdit(this);
  editReadLength = new QLineEdit(this);
  RErrorlogStart = new QLineEdit(this);
  RErrorlogLength = new QLineEdit(this);
  editReadAddress->setPlaceholderText(QStringLiteral("address"));
  editReadLength->setPlaceholderText(QStringLiteral("length"));
  RErrorlogStart->setPlaceholderText(QStringLiteral("start"));
  RErrorlogLength->setPlaceholderText(QStringLiteral("words"));
  BtnReadFlash = new QPushButton(QStringLiteral("Read Flash"), this);
  butGetEepromValues = new QPushButton(QStringLiteral("Read Eeprom list"), this);
  QObject::connect(BtnReadFlash, &QPushButton::clicked, this, [this] { BtnReadFlashClick(); });
  QObject::connect(butGetEepromValues, &QPushButton::clicked, this,
                   [this] { butGetEepromValuesClick(); });
  ShowDebugInputs(false, false);

  setTexts(texts_);
  // Fills the date fields from the slider's initial positions, so both agree before the first
  // move.
  SliderChange();
}

void TFlashDatalogPanel::ShowDebugInputs(bool flash, bool eeprom) {
  for (QWidget* w : std::initializer_list<QWidget*>{editReadAddress, editReadLength, BtnReadFlash})
    w->setVisible(flash);
  for (QWidget* w :
       std::initializer_list<QWidget*>{RErrorlogStart, RErrorlogLength, butGetEepromValues})
    w->setVisible(eeprom);
}

void TFlashDatalogPanel::setTexts(const TFlashTexts& texts) {
  texts_ = texts;
  DT_GetData->setText(texts_.ButGetFlashData);
  DT_LabelToday->setText(texts_.labbegin);
  DT_LabelEndDay->setText(texts_.labfinish);
  DT_LabelFrom->setText(texts_.labfrom);
  DT_LabelTo->setText(texts_.labto);
}

// Places the rows below the slider, whose height follows the panel. At height 300 the slider is 60
// high, the date row starts at 125, the button at 165 and the debug row at 210. At the minimum
// height of 220 the debug row runs from 194 to 218 and just fits.
void TFlashDatalogPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width(), h = height();
  const int trackHeight = std::max(30, h / 5);
  DayTracker->setGeometry(50, 50, std::max(100, w - 100), trackHeight);
  DT_LabelToday->setGeometry(50, 20, 200, 26);
  DT_LabelEndDay->setGeometry(std::max(50, w - 250), 20, 200, 26);
  DT_LabelEndDay->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  const int row = 50 + trackHeight + 15;
  DT_LabelFrom->setGeometry(50, row, 80, 24);
  DT_MaskeditStartDate->setGeometry(135, row, 130, 24);
  DT_LabelTo->setGeometry(std::max(50, w - 285), row, 80, 24);
  DT_MaskeditEndDate->setGeometry(std::max(135, w - 200), row, 130, 24);
  DT_GetData->setGeometry(w / 2 - 75, row + 40, 150, 32);
  const int debugRow = row + 85;
  editReadAddress->setGeometry(50, debugRow, 100, 24);
  editReadLength->setGeometry(155, debugRow, 80, 24);
  BtnReadFlash->setGeometry(240, debugRow, 110, 24);
  RErrorlogStart->setGeometry(std::max(50, w - 350), debugRow, 80, 24);
  RErrorlogLength->setGeometry(std::max(135, w - 265), debugRow, 60, 24);
  butGetEepromValues->setGeometry(std::max(200, w - 200), debugRow, 150, 24);
}

bool TFlashDatalogPanel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    if (watched == DT_MaskeditStartDate || watched == DT_MaskeditEndDate) {
      DateEditClick(static_cast<QLineEdit*>(watched));
      // The release is consumed, as the question has already been answered by now and the field
      // needs no further handling.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TFlashDatalogPanel::log(const QString& line) {
  if (Log) Log(line);
}

// Shows at most one warning until the flag is reset. Whoever starts a read clears warnedThisRead_
// first, so the ranges of one download share a single message.
void TFlashDatalogPanel::warnIncomplete(const FlashReadResult& r, const QString& what) {
  if (!r.incomplete || warnedThisRead_) return;
  warnedThisRead_ = true;
  messageSink().show(MessageKind::Warning,
                     QStringLiteral("The %1 was read only in part: %2 of %3 bytes received.")
                         .arg(what)
                         .arg(r.received)
                         .arg(r.asked));
}

// The slider's half of the coupling; DateEditExit is the other. setText does not emit
// editingFinished, so writing the fields here does not call back into DateEditExit.
void TFlashDatalogPanel::SliderChange() {
  DT_MaskeditStartDate->setText(PositionToDateText(DayTracker->PositionL()));
  DT_MaskeditEndDate->setText(PositionToDateText(DayTracker->PositionU()));
}

void TFlashDatalogPanel::DateEditExit(QLineEdit* edit) {
  const int position = DateTextToPosition(edit->text());
  if (edit == DT_MaskeditStartDate)
    DayTracker->SetPositionL(position);
  else if (edit == DT_MaskeditEndDate)
    DayTracker->SetPositionU(position);
}

void TFlashDatalogPanel::DateEditClick(QLineEdit* edit) {
  QString answer = QStringLiteral("0");
  if (!fileChooser().inputText(texts_.adjustdaysheader, texts_.adjustdays, answer)) return;
  // A cancelled question or an empty answer leaves both the field and the slider as they were.
  if (answer.isEmpty()) return;
  edit->setText(DaysAnswerToDateText(answer));
  DT_GetData->setFocus();
  // Called directly, so the slider follows even if the change of focus does not emit
  // editingFinished.
  DateEditExit(edit);
}

void TFlashDatalogPanel::ButFlashDatalogClick() {
  // The same button closes an open panel. isHidden looks at the panel's own state, not at whether
  // its parent is on screen.
  if (!isHidden()) {
    hide();
    return;
  }
  show();
  const TFlashSettings s = settings();
  // Without an address for the counters no range can be worked out, so the panel is closed again
  // after the message.
  if (s.DF_FDCountNum == 0) {
    messageSink().show(MessageKind::Plain, texts_.errorlogcounter);
    hide();
    return;
  }
  warnedThisRead_ = false;
  FlashReadResult result;
  // Four bytes hold the two counters, one 16-bit word each.
  const QString counters = ReadEepromRaw(s.DF_FDCountNum, 4, &result);
  warnIncomplete(result, QStringLiteral("eeprom"));
  // With no reply the old counters and the slider stay unchanged, while the panel remains open.
  if (counters.isEmpty()) return;
  FlashDatalog.FLASHDATALOG_COUNT1 = GetListField(counters, 0).toInt();
  FlashDatalog.FLASHDATALOG_COUNT2 = GetListField(counters, 1).toInt();
  log(QStringLiteral("FLASHDATALOG_COUNT1 ") + QString::number(FlashDatalog.FLASHDATALOG_COUNT1));
  log(QStringLiteral("FLASHDATALOG_COUNT2 ") + QString::number(FlashDatalog.FLASHDATALOG_COUNT2));
  // From kFlashBlocks on, the thumb goes to the slider's end; below that it stands at the counter
  // itself.
  const int upper = FlashDatalog.FLASHDATALOG_COUNT2 > kFlashBlocks - 1
                        ? DayTracker->Max()
                        : FlashDatalog.FLASHDATALOG_COUNT2;
  DayTracker->SetPositionU(upper);
}

void TFlashDatalogPanel::GetFlashData() {
  const int count = FlashDatalog.FLASHDATALOG_COUNT1;
  const int upper = DayTracker->PositionU(), lower = DayTracker->PositionL();
  FlashDatalog.ranges = CalcFlashRanges(count, upper, lower);
  FlashDatalog.qlist = FlashDatalog.ranges.qlist();
  if (ClearLog) ClearLog();
  for (const QString& line :
       FlashRangeReport(FlashDatalog.ranges, count, lower, upper, DT_MaskeditStartDate->text(),
                        DT_MaskeditEndDate->text()))
    log(line);
  warnedThisRead_ = false;
  const auto& r = FlashDatalog.ranges.range;
  // The range before an empty one is marked as last. If the second is empty, the first call saves
  // the file, the second returns early on length 0 and the third is skipped. Only the first call
  // asks for a new list, so the others add to it.
  ReadFlashDatalog(r[0].address(), r[0].bytes(), true, r[1].length == 0);
  ReadFlashDatalog(r[1].address(), r[1].bytes(), false, r[2].length == 0);
  if (r[2].length != 0) ReadFlashDatalog(r[2].address(), r[2].bytes(), false, true);
  // The file has been written inside the reads by now, so the list is no longer needed; the path
  // stays in PathLastSavedFDFile.
  FlashDatalog.qlist.clear();
  FlashDatalog.SL_Datalist.clear();
}

// Reads one range into the shared list. Only the call marked as last adds the header and writes
// the file, so the ranges must be read in order and the last one must not be empty.
FlashReadResult TFlashDatalogPanel::ReadFlashDatalog(std::uint32_t address, std::uint32_t length,
                                                     bool newList, bool last) {
  TFlashReader reader(tarvo_, device(), [this](const QString& line) { log(line); });
  const FlashReadResult result =
      reader.ReadFlashDatalog(address, length, newList, FlashDatalog.SL_Datalist);
  // Must come before the check for the last range: an empty or refused read may not write a file.
  if (length == 0 || result.refused) return result;
  warnIncomplete(result, QStringLiteral("flash datalog"));
  if (!last) return result;
  // The header goes at the end, where the datalog import looks for it.
  FlashDatalog.SL_Datalist << (DatalogHeader ? DatalogHeader() : QStringLiteral(";[HeaderStart]"));
  const TFlashSettings s = settings();
  // Without a log folder the data stays in the list and the panel stays open.
  if (s.logFolder.isEmpty()) return result;
  const QString path =
      FlashFileName(s.logFolder, QStringLiteral("FDlog_"), device(), QDateTime::currentDateTime());
  if (!SaveTextLines(FlashDatalog.SL_Datalist, path)) {
    messageSink().show(MessageKind::Error, QStringLiteral("Could not write ") + path);
    return result;
  }
  FlashDatalog.PathLastSavedFDFile = path;
  // The question comes first in the condition, so it is asked even when no ShowDatalog hook is
  // set. The panel closes after either answer.
  if (messageSink().confirm(texts_.questiondatalog) && ShowDatalog)
    ShowDatalog(path, s.flashProfile);
  hide();
  return result;
}

QString TFlashDatalogPanel::ReadEepromRaw(std::uint32_t address, std::uint32_t length,
                                          FlashReadResult* result) {
  // Clears the log before reading, so a caller that wants its own lines kept has to log them
  // afterwards, as the counters are.
  if (ClearLog) ClearLog();
  TFlashReader reader(tarvo_, device(), [this](const QString& line) { log(line); });
  return reader.ReadEepromRaw(address, length, result);
}

void TFlashDatalogPanel::ButErorlogClick() {
  warnedThisRead_ = false;
  FlashReadResult result;
  const QString table = ReadEepromRaw(settings().ErrorLogOffset, 400, &result);
  warnIncomplete(result, QStringLiteral("error log"));
  // An empty table means nothing was read and is not handed on for decoding.
  if (!table.isEmpty() && EvalErrorlog) EvalErrorlog(table);
}

void TFlashDatalogPanel::butGetEepromValuesClick() {
  const std::uint32_t n = numberOr(RErrorlogLength->text(), 0);
  const std::uint32_t a = numberOr(RErrorlogStart->text(), 0);
  if (n == 0) return;
  warnedThisRead_ = false;
  FlashReadResult result;
  // The length field counts words of two bytes. Three words read 6 bytes and give lines numbered
  // 0, 2 and 4, which are byte offsets from the start address, not addresses.
  const QString text = ReadEepromRaw(a, 2 * n, &result);
  warnIncomplete(result, QStringLiteral("eeprom"));
  QStringList lines;
  if (!text.isEmpty())
    for (std::uint32_t i = 0; i < n; ++i)
      lines << QStringLiteral("EENum- ") + QString::number(2 * i) + ';' +
                   GetListField(text, static_cast<int>(i));
  const QString path = FlashFileName(settings().logFolder, QStringLiteral("EElist_"), device(),
                                     QDateTime::currentDateTime());
  if (!SaveTextLines(lines, path)) {
    messageSink().show(MessageKind::Error, QStringLiteral("Could not write ") + path);
    return;
  }
  PathLastSavedEEFile = path;
  messageSink().show(MessageKind::Plain, QStringLiteral("done... download"));
}

void TFlashDatalogPanel::BtnReadFlashClick() {
  warnedThisRead_ = false;
  // An empty address field means the start of the flash, an empty length 0, which reads nothing
  // and saves no file. A single range is both first and last, so it starts a new list and writes
  // the file itself.
  ReadFlashDatalog(numberOr(editReadAddress->text(), kFlashBase),
                   numberOr(editReadLength->text(), 0), true, true);
}

}  // namespace brannic
