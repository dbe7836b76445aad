// A stand-in main window until the real one exists: the device window's status line and LED in
// its status bar, and one table row per complete question cycle (time, then the cycle's
// values in question order, newest on top, at most 100 rows).
#pragma once

#include <QMainWindow>
#include <QTableWidget>

#include "ui/tarvodriver.h"

namespace brannic {

class ProvisionalMainWindow : public QMainWindow {
 public:
  static constexpr int kMaxRows = 100;

  explicit ProvisionalMainWindow(TTarvoDevice& device, QWidget* parent = nullptr);
  // Adds the row of the cycle that just ended (the device window's result string).
  void addCycle(const QString& values);
  int cycles() const { return cycles_; }
  QTableWidget* table() const { return table_; }

 private:
  TTarvoDevice& device_;
  QTableWidget* table_;
  int cycles_ = 0;
};

}  // namespace brannic
