// Small stand-ins for the sealing helpers, written as shell scripts into a test's folder.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>

namespace brannic::test {

// Writes an executable script `name` into `folder` with `body` after the shebang line.
inline QString writeScript(const QString& folder, const QString& name, const QString& body) {
  const QString path = QDir(folder).filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return QString();
  file.write("#!/bin/sh\n");
  file.write(body.toUtf8());
  file.write("\n");
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

}  // namespace brannic::test
