// Old files of a folder: counting and deleting them (the system logs at start-up).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

namespace brannic {

// `fileMask` is a folder and a wildcard name ("<folder>/*.*"; "*.*" matches every name). A file
// is old when the whole days between today's midnight and its modification time, plus one,
// reach `olderThanDays`: its calendar date lies that many days or more before today.
// Directories never count.
int SearchPurgeFiles(const QString& fileMask, std::uint16_t olderThanDays, bool failOnError);
// Deletes the old files and returns how many it handled. A failed deletion is counted and
// skipped, or, with `failOnError`, raises std::runtime_error with the file and the reason.
// `remove` deletes one path and returns false on failure (tests); unlink when empty.
int PurgeFiles(const QString& fileMask, std::uint16_t olderThanDays, bool failOnError,
               const std::function<bool(const QByteArray& path)>& remove = {});

}  // namespace brannic
