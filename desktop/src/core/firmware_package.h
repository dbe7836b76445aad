// Firmware update packages: "config.zqk" (image files with their CRC-32 and size, and the
// selection string), the optional "pc_cfg.zqk" beside it (expected versions and the way each
// file is sent) and the package list of the continuous update test ("n=path" lines). All three
// are outside input: every reader takes any bytes and never fails on them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace brannic {

struct TUpdateFile {
  QString filename;
  std::uint32_t crc = 0;
  std::uint32_t filesize = 0;
  std::uint32_t swversion = 0;  // 0: no expected version
  QString fileId;               // "VersionFName1".."VersionFName3" name the device's versions
  int TransferType = 0;
  int RPCModel = 0;
};

struct TUpdatePackage {
  QString selection;  // one character a file, the last for file 1
  bool hasSelectionLine = false;
  std::vector<TUpdateFile> files;

  // The selection character of file k (from 1); 0 when the string is too short.
  QChar selectionOf(int k) const;
  // '1' (send and verify) or '2' (send only).
  bool selected(int k) const;
  bool verified(int k) const;
};

// Reads the text of "config.zqk" into `package` (files replaced).
void readConfigText(const QByteArray& text, TUpdatePackage& package);
// Applies the text of "pc_cfg.zqk" to the files already read.
void readPcCfgText(const QByteArray& text, TUpdatePackage& package);
// Both files from disk: `configFile` and "pc_cfg.zqk" in its folder (optional). False when
// `configFile` cannot be read.
bool readUpdatePackage(const QString& configFile, TUpdatePackage& package);

// The package list's "n=path" lines, kept as they are; entry(n) is the path of line n.
QStringList readPackageListText(const QByteArray& text);
QString packageListEntry(const QStringList& list, int n);
// The entry as a path: a relative one is taken from the folder of `listFile`; "" for none.
QString packageListPath(const QStringList& list, int n, const QString& listFile);

// A package file name is taken only as a plain name inside the package folder: anything with a
// directory separator, or "." / "..", is refused (empty result).
QString packageImagePath(const QString& folder, const QString& filename);

// A text made safe as part of a file name: every character that is not a letter, digit, '.'
// or '-' becomes '_'.
QString fileNamePart(const QString& text);

// The standard CRC-32 (reflected 0xEDB88320, start and final XOR 0xFFFFFFFF).
std::uint32_t Crc32(const QByteArray& bytes);

}  // namespace brannic
