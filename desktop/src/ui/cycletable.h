// The chart page's content until the chart exists: one table row per complete question cycle
// (time, then the cycle's values in question order, newest on top, at most 100 rows).
#pragma once

#include <QTableWidget>

namespace brannic {

class TCycleTable : public QTableWidget {
 public:
  static constexpr int kMaxRows = 100;

  explicit TCycleTable(QWidget* parent = nullptr);
  // Adds the row of the cycle that just ended (the device window's result string).
  void addCycle(const QString& values);
  int cycles() const { return cycles_; }

 private:
  int cycles_ = 0;
};

}  // namespace brannic
