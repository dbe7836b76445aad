/*
 * Cuts a cycle's "; "-separated text into cells behind the current time and widens the table when
 * a cycle brings more values than there are columns.
 */
#include "ui/cycletable.h"

#include <QDateTime>
#include <QHeaderView>

namespace brannic {

TCycleTable::TCycleTable(QWidget* parent) : QTableWidget(0, 1, parent) {
  setHorizontalHeaderLabels({QStringLiteral("Time")});
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  verticalHeader()->setVisible(false);
}

void TCycleTable::addCycle(const QString& values) {
  ++cycles_;
  QStringList cells{QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"))};
  // Empty values are dropped: "5; ; 7" fills two cells, and an empty text still adds a row with
  // the time alone.
  for (const QString& v : values.split(QStringLiteral("; "), Qt::SkipEmptyParts)) cells << v;
  if (columnCount() < cells.size()) {
    const int old = columnCount();
    setColumnCount(static_cast<int>(cells.size()));
    for (int c = old; c < cells.size(); ++c)
      setHorizontalHeaderItem(c, new QTableWidgetItem(QString::number(c)));
  }
  insertRow(0);
  for (int c = 0; c < cells.size(); ++c) setItem(0, c, new QTableWidgetItem(cells[c]));
  while (rowCount() > kMaxRows) removeRow(rowCount() - 1);
}

}  // namespace brannic
