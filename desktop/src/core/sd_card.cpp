/*
 * Turns a logger's SD-card dump into numbered datalog lines. ConvertSdCardDatalog checks the
 * marker, reads the time stamp that follows the records and walks the records forward from the
 * time it implies for the first one. Each value goes through SdCardFieldValue, and one bad field
 * ends the conversion. Lines are gathered apart and reach the caller's list at the very end, so a
 * failure leaves that list as it was.
 */
#include "core/sd_card.h"

#include <QDateTime>
#include <QTimeZone>

#include "core/datalog.h"
#include "core/vexhal.h"

namespace brannic {

namespace {

bool allDigits(QStringView text) {
  // Empty text needs its own refusal, since the loop below would accept it.
  if (text.isEmpty()) return false;
  for (const QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

bool IsSdCardMarker(const QString& line) {
  const QString text = line.trimmed();
  for (const char* marker : kSdCardMarkers)
    if (text == QLatin1String(marker)) return true;
  return false;
}

bool SdCardFieldValue(const QString& field, int& value) {
  const QString text = field.trimmed();
  if (text.size() < 4 || !allDigits(text)) return false;
  bool ok = false;
  const int high = QStringView(text).left(3).toInt(&ok);
  // For "0010044" the high part is 1 and the low part 44, giving 1 * 256 + 44 = 300. At most nine
  // low digits keep the sum within int.
  const QStringView lowText = QStringView(text).mid(3);
  if (!ok || lowText.size() > 9) return false;
  value = high * 256 + lowText.toInt();
  return true;
}

SdCardResult ConvertSdCardDatalog(const QStringList& fileLines, QStringList& out, QString* error) {
  if (fileLines.size() < kSdCardLines || !IsSdCardMarker(fileLines[kSdCardLines - 1]))
    return SdCardResult::NotValid;
  // Year, month, day, hour and minute; a missing field reads as empty and fails toInt.
  const QStringList stamp = fileLines[kSdCardRecords].split(QLatin1Char(';'));
  int parts[5] = {};
  for (int i = 0; i < 5; ++i) {
    const QString field = i < stamp.size() ? stamp[i].trimmed() : QString();
    bool ok = false;
    parts[i] = field.toInt(&ok);
    if (!ok) {
      if (error) *error = QStringLiteral("'%1' is not a valid integer value").arg(field);
      return SdCardResult::ConversionError;
    }
  }
  const QDate date(parts[0], parts[1], parts[2]);
  const QTime time(parts[3], parts[4]);
  if (!date.isValid() || !time.isValid()) {
    if (error)
      *error = QStringLiteral("'%1' is not a valid date and time").arg(fileLines[kSdCardRecords]);
    return SdCardResult::ConversionError;
  }
  // The last record's time; every earlier record is one minute before the next.
  QDateTime moment(date, time, QTimeZone::utc());
  // 359 minutes back: a stamp of 12:00 puts record 0 at 06:01. UTC has no clock changes to disturb
  // the steps.
  moment = moment.addSecs(-60LL * (kSdCardRecords - 1));
  QStringList produced;
  produced.reserve(kSdCardRecords + 1);
  QStringList fields;
  for (int k = 0; k < kSdCardRecords; ++k, moment = moment.addSecs(60)) {
    fields.clear();
    SplitList(fileLines[k], fields);
    // Day and month stay unpadded, as in "0;5-3-2024;06:01:00;".
    QString line = QString::number(k) + QLatin1Char(';') + QString::number(moment.date().day()) +
                   QLatin1Char('-') + QString::number(moment.date().month()) + QLatin1Char('-') +
                   QString::number(moment.date().year()) + QLatin1Char(';') +
                   twoDigits(moment.time().hour()) + QLatin1Char(':') +
                   twoDigits(moment.time().minute()) + QStringLiteral(":00;");
    for (const QString& field : fields) {
      int value = 0;
      if (!SdCardFieldValue(field, value)) {
        if (error) *error = QStringLiteral("'%1' is not a valid integer value").arg(field);
        return SdCardResult::ConversionError;
      }
      line += QString::number(value) + QLatin1Char(';');
    }
    produced << line;
  }
  produced << HeaderStartMarker();
  out << produced;
  return SdCardResult::Ok;
}

}  // namespace brannic
