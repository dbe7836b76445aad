// The value input dialog: the user types a setpoint's new value in its displayed form; the
// dialog turns it back into the raw register value, checks the range and writes it to the
// logger. Bit fields (unit "100") get a row of 16 squares with a name per bit, two-character
// texts (units "102" and "103") a two-character box.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <functional>

namespace brannic {

// The 16-bit editor: row 0 the bit names (turned by 65 degrees), row 1 a square per bit; column
// 0 is bit 15. Cells hold "0" or "1".
class TBinaryValueGrid : public QWidget {
 public:
  explicit TBinaryValueGrid(QWidget* parent = nullptr);

  static constexpr int kColumns = 16;
  QString cell(int column) const;
  void setCell(int column, const QString& text);
  void setNames(const QStringList& names);
  const QStringList& names() const { return names_; }
  // The cell's rectangle (row 0 or 1) and the square of a bit cell.
  QRect cellRect(int column, int row) const;
  QRect squareRect(int column) const;
  int columnWidth(int column) const { return column == 15 ? 35 : 25; }
  int rowHeight(int row) const { return row == 0 ? 49 : 40; }
  QSize sizeHint() const override;

  // Called after every click with the cells as they are then.
  std::function<void()> OnClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QString cells_[kColumns];
  QStringList names_;
  bool FInMouseClick = false;
};

class TInputDialog : public QDialog {
 public:
  // Texts from section InputDialog of `languageFile` (none when empty).
  explicit TInputDialog(QWidget* parent = nullptr, const QString& languageFile = QString());

  // Set by the caller before showing.
  QString CurrentSetpointSpecific;
  QString CurrentDatavalue;
  bool ValueSelectAll = true;
  int CurrentModbusID = -1;

  // The program around the dialog: the event memo, whether the device window is connected and
  // enabled, the write (its reply), the status bar's redraw when the dialog closes.
  std::function<void(const QString&)> EventLog;
  std::function<bool()> DeviceReady;
  std::function<QString(int value, int address, int obj)> SendValue;
  std::function<void()> OnCloseQuery;

  void PassValueToBinaryGrid(int Value);
  void SetBitNames(const QString& text);
  // The value of the bit cells (column order), as EValue shows it after a click.
  int BitGridValue() const;
  void ButSendClick();
  void FormShow();

  QLineEdit* EValue;
  QLineEdit* EMin;
  QLineEdit* EMax;
  QLineEdit* EId;
  QLineEdit* EAdress;
  QLabel *LabValue, *LabMin, *LabMax, *LabId, *LabAdress;
  QPushButton* ButSend;
  QPushButton* ButCancel;
  TBinaryValueGrid* binaryvaluegrid;
  QString MessageWrongValue = QStringLiteral("Wrong value");
  QStringList CurrentList;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void done(int result) override;

 private:
  void log(const QString& line);
  void refuse(const QString& text);
  void placeCaret();
  QString unit() const;
};

}  // namespace brannic
