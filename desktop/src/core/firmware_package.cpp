/*
 * Parses update packages and package lists, and supplies the path, file name and checksum helpers
 * that go with them. readUpdatePackage runs the two parsers in a fixed order: readConfigText
 * creates the file entries, then readPcCfgText fills in fields of entries that already exist,
 * found by their number. Malformed numbers become 0 and unusable lines are passed over, so the
 * parsers have no error result. Files are numbered from 1 while the vector starts at 0.
 */
#include "core/firmware_package.h"

#include <QFile>
#include <QFileInfo>

namespace brannic {
namespace {

// Splits at LF and drops the CRs before it, so both line endings read alike. Text ending in LF
// yields one more, empty line.
QStringList textLines(const QByteArray& text) {
  QStringList lines;
  for (QByteArray line : text.split('\n')) {
    while (line.endsWith('\r')) line.chop(1);
    lines << QString::fromLatin1(line);
  }
  return lines;
}

// Without a colon lastIndexOf gives -1, so the whole line comes back trimmed.
QString afterLastColon(const QString& line) {
  return line.mid(line.lastIndexOf(':') + 1).trimmed();
}

// A decimal number that fits 32 bits unsigned; 0 for anything else.
std::uint32_t unsignedOf(const QString& text) {
  bool ok = false;
  const qulonglong v = text.trimmed().toULongLong(&ok);
  return ok && v <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(v) : 0;
}

int integerOf(const QString& text) {
  bool ok = false;
  const int v = text.trimmed().toInt(&ok);
  return ok ? v : 0;
}

// A file number 1..count, or 0.
int fileNumber(const QString& text, std::size_t count) {
  bool ok = false;
  const int k = text.trimmed().toInt(&ok);
  return ok && k >= 1 && static_cast<std::size_t>(k) <= count ? k : 0;
}

}  // namespace

// The string is read from its right end: in "0012" file 1 has '2', file 2 has '1', and file 5 lies
// outside and gets the null character.
QChar TUpdatePackage::selectionOf(int k) const {
  const int at = static_cast<int>(selection.size()) - k;
  return k >= 1 && at >= 0 ? selection[at] : QChar();
}

bool TUpdatePackage::selected(int k) const {
  const QChar c = selectionOf(k);
  return c == '1' || c == '2';
}

bool TUpdatePackage::verified(int k) const { return selectionOf(k) == '1'; }

void readConfigText(const QByteArray& text, TUpdatePackage& package) {
  package.files.clear();
  const QStringList lines = textLines(text);
  // The two lines after a "Filename" line are taken as CRC and size by position, whatever their
  // labels say; the index moves past them. Where the text ends early, the missing values stay 0.
  for (int i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (line.contains(QLatin1String("Number of files"))) {
      package.selection = afterLastColon(line);
      package.hasSelectionLine = true;
    } else if (line.contains(QLatin1String("Filename"))) {
      TUpdateFile file;
      file.filename = afterLastColon(line);
      if (i + 1 < lines.size()) file.crc = unsignedOf(afterLastColon(lines[++i]));
      if (i + 1 < lines.size()) file.filesize = unsignedOf(afterLastColon(lines[++i]));
      package.files.push_back(file);
    }
  }
}

// Needs the files of readConfigText, because a line naming a file number beyond them is dropped.
// "VersionFName1:2:105" sets the id and version 105 of files[1].
void readPcCfgText(const QByteArray& text, TUpdatePackage& package) {
  for (const QString& line : textLines(text)) {
    const QStringList fields = line.split(':');
    if (line.contains(QLatin1String("Version"))) {
      if (fields.size() != 3) continue;
      const int k = fileNumber(fields[1], package.files.size());
      if (k == 0) continue;
      TUpdateFile& file = package.files[static_cast<std::size_t>(k - 1)];
      file.fileId = fields[0].trimmed();
      file.swversion = unsignedOf(fields[2]);
    } else if (line.contains(QLatin1String("_Transfer"))) {
      // Here the third field is the transfer type and the fourth the RPC model.
      if (fields.size() != 4) continue;
      const int k = fileNumber(fields[1], package.files.size());
      if (k == 0) continue;
      TUpdateFile& file = package.files[static_cast<std::size_t>(k - 1)];
      file.TransferType = integerOf(fields[2]);
      file.RPCModel = integerOf(fields[3]);
    }
  }
}

bool readUpdatePackage(const QString& configFile, TUpdatePackage& package) {
  package = TUpdatePackage();
  QFile config(configFile);
  if (!config.open(QIODevice::ReadOnly)) return false;
  readConfigText(config.readAll(), package);
  QFile pcCfg(QFileInfo(configFile).absolutePath() + QStringLiteral("/pc_cfg.zqk"));
  // Without this file the transfer type, model and version of every entry stay 0.
  if (pcCfg.open(QIODevice::ReadOnly)) readPcCfgText(pcCfg.readAll(), package);
  return true;
}

QStringList readPackageListText(const QByteArray& text) {
  QStringList list;
  for (const QString& line : textLines(text))
    if (!line.trimmed().isEmpty()) list << line;
  return list;
}

QString packageListEntry(const QStringList& list, int n) {
  const QString key = QString::number(n);
  for (const QString& line : list) {
    const int eq = line.indexOf('=');
    // An "=" at position 0 has no key and is passed over; the first line with the number wins. The
    // path may itself hold "=", since only the first one splits.
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
  }
  return {};
}

QString packageListPath(const QStringList& list, int n, const QString& listFile) {
  const QString entry = packageListEntry(list, n);
  // An empty entry is returned as it is, otherwise the join below would turn "no entry" into the
  // folder itself.
  if (entry.isEmpty() || QFileInfo(entry).isAbsolute()) return entry;
  return QFileInfo(listFile).absolutePath() + '/' + entry;
}

// An embedded null character is refused too, as file system calls can end the name there.
QString packageImagePath(const QString& folder, const QString& filename) {
  if (filename.isEmpty() || filename == QLatin1String(".") || filename == QLatin1String("..") ||
      filename.contains('/') || filename.contains('\\') || filename.contains(QChar(0)))
    return {};
  return folder + '/' + filename;
}

QString fileNamePart(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    const ushort u = c.unicode();
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      u == '.' || u == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::uint32_t Crc32(const QByteArray& bytes) {
  // The table is built on the first call and kept; entry i is the CRC remainder of the single byte
  // i after eight shifts.
  static const auto table = [] {
    std::uint32_t t[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    struct Table {
      std::uint32_t v[256];
    } out;
    std::copy(std::begin(t), std::end(t), std::begin(out.v));
    return out;
  }();
  // Each byte is folded into the low end of the register, as the reflected polynomial requires.
  // The nine characters "123456789" give 0xCBF43926, the usual check value.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char b : bytes)
    crc = table.v[(crc ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace brannic
