/*
 * Unpacks the 16-bit date and time words into fixed-width text.
 */
#include "core/datetime_utils.h"

namespace brannic {

namespace {
QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }
}  // namespace

// 12389 is year 24, month 3, day 5 and gives "05-03-2024"; 51200 is 100 << 9, the first year
// needing three digits.
QString PackedDateToText(std::uint16_t word) {
  const int day = word & 0x1F;
  int month = (word >> 5) & 0x0F;
  if (month > 12) month = 12;
  const int year = word >= 51200 ? 99 : (word >> 9);
  return twoDigits(day) + QLatin1Char('-') + twoDigits(month) + QStringLiteral("-20") +
         twoDigits(year);
}

// 3591 is 14 * 256 + 7 and gives "14:07:00".
QString PackedTimeToText(std::uint16_t word) {
  const int hour = word >= 6144 ? 23 : (word >> 8);
  int minute = word & 0xFF;
  if (minute >= 60) minute = 59;
  return twoDigits(hour) + QLatin1Char(':') + twoDigits(minute) + QStringLiteral(":00");
}

}  // namespace brannic
