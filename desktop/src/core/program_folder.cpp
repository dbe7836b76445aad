/*
 * Keeps an overriding folder in a function-local static and falls back to the executable's folder,
 * or to "." while no QCoreApplication exists to ask.
 */
#include "core/program_folder.h"

#include <QCoreApplication>

namespace brannic {
namespace {
QString& overrideFolder() {
  static QString folder;
  return folder;
}
}  // namespace

QString programFolder() {
  if (!overrideFolder().isEmpty()) return overrideFolder();
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QStringLiteral(".");
}

void setProgramFolder(const QString& folder) {
  // An empty folder removes the override; "/opt/x//" is stored as "/opt/x".
  QString f = folder;
  while (f.size() > 1 && f.endsWith('/')) f.chop(1);
  overrideFolder() = f;
}

QString programPath(const QString& relative) {
  QString r = relative;
  r.replace('\\', '/');
  return programFolder() + '/' + r;
}

}  // namespace brannic
