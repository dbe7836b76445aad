// Texts of the packed date and time words of the logger's flash datalog.
#pragma once

#include <QString>
#include <cstdint>

namespace brannic {

// Day bits 0-4, month bits 5-8 (above 12 shown as 12), year bits 9-15 (a word of 51200 or more
// shows 99): "dd-mm-20yy".
QString PackedDateToText(std::uint16_t word);
// Hour in the high byte (24 or more shows 23), minute in the low byte (60 or more shows 59):
// "hh:mm:00".
QString PackedTimeToText(std::uint16_t word);

}  // namespace brannic
