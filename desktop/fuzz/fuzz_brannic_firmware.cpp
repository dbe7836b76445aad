// The update package readers on random files: "config.zqk", "pc_cfg.zqk" (applied to what the
// first half read) and the continuous test's package list. Every file number they keep must be
// one of the package's files, and every image name they hand out must stay in its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/firmware_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype half = bytes.size() / 2;
  brannic::TUpdatePackage package;
  brannic::readConfigText(bytes.left(half), package);
  brannic::readPcCfgText(bytes.mid(half), package);
  for (int k = 0; k <= static_cast<int>(package.files.size()) + 1; ++k) package.selected(k);
  for (const brannic::TUpdateFile& file : package.files) {
    const QString path = brannic::packageImagePath(QStringLiteral("/pkg"), file.filename);
    if (!path.isEmpty() && path.mid(5).contains('/')) std::abort();
  }
  const QStringList list = brannic::readPackageListText(bytes);
  for (int n = 0; n < 4; ++n) brannic::packageListPath(list, n, QStringLiteral("/l/list.zqk"));
  if (brannic::fileNamePart(QString::fromLatin1(bytes)).contains('/')) std::abort();
  return 0;
}
