/*
 * Shows each finished question cycle as a table row under the time of its arrival. The constructor
 * builds the table and takes over the device window's status widgets, and addCycle then splits the
 * result string into cells, widens the table if needed and drops the oldest rows. The device is
 * held by reference and must outlive this window.
 */
#include "ui/provisional_mainwindow.h"

#include <QDateTime>
#include <QHeaderView>
#include <QStatusBar>

namespace brannic {

ProvisionalMainWindow::ProvisionalMainWindow(TTarvoDevice& device, QWidget* parent)
    : QMainWindow(parent), device_(device) {
  setWindowTitle(QStringLiteral("Brannic"));
  resize(1000, 600);
  table_ = new QTableWidget(0, 1, this);
  table_->setHorizontalHeaderLabels({QStringLiteral("Time")});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->setVisible(false);
  setCentralWidget(table_);
  // The device window's status line and LED move onto this status bar.
  statusBar()->addWidget(device_.LedTarvo);
  statusBar()->addWidget(device_.LblTarvo, 1);
  statusBar()->addPermanentWidget(device_.lblConnectedUser);
}

void ProvisionalMainWindow::addCycle(const QString& values) {
  ++cycles_;
  QStringList cells{QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"))};
  for (const QString& v : values.split(QStringLiteral("; "), Qt::SkipEmptyParts)) cells << v;
  // Columns are only added, never removed. A first cycle "3; 7" makes three cells with the time,
  // so columns 1 and 2 are added with their numbers as headings.
  if (table_->columnCount() < cells.size()) {
    const int old = table_->columnCount();
    table_->setColumnCount(static_cast<int>(cells.size()));
    for (int c = old; c < cells.size(); ++c)
      table_->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::number(c)));
  }
  table_->insertRow(0);
  for (int c = 0; c < cells.size(); ++c) table_->setItem(0, c, new QTableWidgetItem(cells[c]));
  while (table_->rowCount() > kMaxRows) table_->removeRow(table_->rowCount() - 1);
}

}  // namespace brannic
