/*
 * Counts or deletes files in one folder by name mask and age, without entering subfolders. Both
 * public functions run the same walk and differ only in the visitor, so a search applies the same
 * conditions as a purge. The count includes a file whose removal failed while failOnError is off.
 */
#include "core/purge_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace brannic {

namespace {

template <typename Visit>
int walkOldFiles(const QString& fileMask, std::uint16_t olderThanDays, Visit visit) {
  const int slash = fileMask.lastIndexOf(QLatin1Char('/'));
  const QByteArray folder = (slash < 0 ? QStringLiteral(".") : fileMask.left(slash)).toLocal8Bit();
  QByteArray pattern = (slash < 0 ? fileMask : fileMask.mid(slash + 1)).toLocal8Bit();
  // fnmatch() would demand a dot for "*.*" and pass over names without one.
  if (pattern == "*.*") pattern = "*";
  // Closed also when a deletion raises.
  const std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(folder.constData()), &::closedir);
  DIR* dir = handle.get();
  if (!dir) return 0;
  const double midnight = static_cast<double>(QDate::currentDate().startOfDay().toSecsSinceEpoch());
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (entry->d_type == DT_DIR) continue;
    if (::fnmatch(pattern.constData(), name, 0) != 0) continue;
    struct stat st;
    // Links are followed here, so a link to a folder is skipped and a link to a file is judged by
    // its target's age.
    if (::fstatat(::dirfd(dir), name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    // Age is measured from today's midnight and starts at 1: a file changed 1.5 days before it
    // gives trunc(1.5) + 1 = 2, one changed at 06:00 today gives 0 + 1 = 1.
    const double days = std::trunc(std::fabs(midnight - modified) / 86400.0) + 1.0;
    if (days < olderThanDays) continue;
    visit(folder, name);
    ++count;
  }
  return count;
}

}  // namespace

int SearchPurgeFiles(const QString& fileMask, std::uint16_t olderThanDays, bool) {
  return walkOldFiles(fileMask, olderThanDays, [](const QByteArray&, const char*) {});
}

int PurgeFiles(const QString& fileMask, std::uint16_t olderThanDays, bool failOnError,
               const std::function<bool(const QByteArray& path)>& remove) {
  return walkOldFiles(fileMask, olderThanDays, [&](const QByteArray& folder, const char* name) {
    const QByteArray path = folder + '/' + name;
    // Cleared so that a callback failing without setting errno does not report an older error.
    errno = 0;
    const bool removed = remove ? remove(path) : ::unlink(path.constData()) == 0;
    if (!removed && failOnError) {
      throw std::runtime_error(std::string("PurgFiles() Failed on file\r\n") + path.constData() +
                               "\r\n\r\n" + std::strerror(errno));
    }
  });
}

}  // namespace brannic
