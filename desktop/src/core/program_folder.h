// The program folder: the executable's folder, where "cfg/", "profile/", "log/" and
// "tarvo_config/" live. Tests point it at a folder of their own.
#pragma once

#include <QString>

namespace brannic {

// Without a trailing '/'. The executable's folder unless set.
QString programFolder();
void setProgramFolder(const QString& folder);
// programFolder() + "/" + relative, with any "\" turned into "/".
QString programPath(const QString& relative);

}  // namespace brannic
