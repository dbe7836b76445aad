// The main window's "ErrorLog" page: the decoded device error log, replaced on each decoding,
// and its file "log/userlog/errorlog <stamp>.csv" of the program folder.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTabWidget>

namespace brannic {

// Removes an earlier page named "TabErrorlog" of `tabs`, adds a new one captioned "ErrorLog" at
// the end, activates it and fills its memo with `lines`. Returns the memo.
QPlainTextEdit* ReplaceErrorLogPage(QTabWidget& tabs, const QStringList& lines);

// Decodes the raw table `s` onto a new page, saves the page's lines to the user log folder and
// then adds "File saved in userlog directory" to the page (not to the file). Returns the path
// written, empty when it could not be written.
QString ShowErrorLog(QTabWidget& tabs, const QString& s, bool includeValues);

}  // namespace brannic
