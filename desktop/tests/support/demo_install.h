// The demo installation (the sample's folders) copied into a test's folder, and its English
// profile opened in the main window as the start-up opens it.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <initializer_list>

#include "ui/mainform.h"
#include "ui/splash.h"

namespace brannic::test {

// Copies the sample's sub-folders `subs` into `dir`; a file that cannot be copied fails the test.
inline void copyDemoFolders(const QString& dir, std::initializer_list<const char*> subs) {
  for (const char* sub : subs) {
    QDir(dir).mkpath(sub);
    const QDir from(QStringLiteral(BRANNIC_SAMPLE_DIR "/") + sub);
    for (const QString& f : from.entryList(QDir::Files))
      ASSERT_TRUE(QFile::copy(from.filePath(f), dir + '/' + sub + '/' + f));
  }
}

// Opens the demo profile with the English texts from the copy in `dir`.
inline void openDemoProfile(TFormMain& w, const QString& dir) {
  TCurrentInifilesPath& paths = w.MutablePaths();
  paths.Systemfile = dir + "/cfg/system_demo.inn";
  paths.Languagefile = dir + "/cfg/English.lng";
  paths.plsfile = dir + "/profile/demo_English.pls";
  w.LoadLanguageTexts();
  w.OpenProfile(paths.plsfile);
  w.ReloadDeviceData();
}

}  // namespace brannic::test
