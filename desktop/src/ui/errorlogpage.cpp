/*
 * Shows a decoded error log on a tab of its own and writes the same lines to a file. ShowErrorLog
 * takes the time once, so decoding and file name share one stamp, and fills the page before it
 * saves.
 */
#include "ui/errorlogpage.h"

#include <QDateTime>
#include <QDir>
#include <QVBoxLayout>

#include "core/flash_datalog.h"
#include "core/program_folder.h"
#include "core/vexhal.h"

namespace brannic {

QPlainTextEdit* ReplaceErrorLogPage(QTabWidget& tabs, const QStringList& lines) {
  const QString name = QStringLiteral("TabErrorlog");
  // Counts down because removeTab moves later pages to lower indexes. It does not delete the page
  // either, hence the delete.
  for (int i = tabs.count() - 1; i >= 0; --i) {
    QWidget* page = tabs.widget(i);
    if (page->objectName() == name) {
      tabs.removeTab(i);
      delete page;
    }
  }
  // The memo belongs to the page and the page to the tab widget, so the returned pointer is valid
  // only until the next replacement.
  auto* page = new QWidget;
  page->setObjectName(name);
  auto* memo = new QPlainTextEdit(page);
  memo->setObjectName(QStringLiteral("MemoErrorlog"));
  memo->setReadOnly(true);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(memo);
  if (!lines.isEmpty()) memo->setPlainText(lines.join('\n'));
  tabs.setCurrentIndex(tabs.addTab(page, QStringLiteral("ErrorLog")));
  return memo;
}

QString ShowErrorLog(QTabWidget& tabs, const QString& s, bool includeValues) {
  const QDateTime now = QDateTime::currentDateTime();
  const QStringList lines = ErrorLogLines(s, includeValues, now);
  QPlainTextEdit* memo = ReplaceErrorLogPage(tabs, lines);
  const QString folder = programPath(QStringLiteral("log/userlog"));
  QDir().mkpath(folder);
  const QString path = folder + QStringLiteral("/errorlog ") + DateTimeDigits(now) + ".csv";
  const bool saved = SaveTextLines(lines, path);
  memo->appendPlainText(QStringLiteral("File saved in userlog directory"));
  return saved ? path : QString();
}

}  // namespace brannic
