/*
 * Lets the user edit one setpoint and sends it to the device. FormShow splits the setpoint's
 * description into CurrentList and fills the controls from it; ButSendClick later reads the same
 * list to scale, check and write the value, so FormShow has to run first. The bit grid is a second
 * way to edit the same value: its clicks are written into EValue, which is the one source for
 * sending. The dialog closes as accepted only after a successful write.
 */
#include "ui/finputdialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/setpoint_file.h"
#include "core/setpoint_values.h"
#include "core/vexhal.h"

namespace brannic {

// The cells start as "0" rather than empty, so the grid reads as a full row of 16 cleared bits
// before a value is passed in.
TBinaryValueGrid::TBinaryValueGrid(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  for (QString& c : cells_) c = QStringLiteral("0");
  setFixedSize(sizeHint());
}

// Fifteen columns of 25 and one of 35 make 410, plus 20 gives a width of 430; the two rows of 49
// and 40 give a height of 89.
QSize TBinaryValueGrid::sizeHint() const {
  int width = 0;
  for (int c = 0; c < kColumns; ++c) width += columnWidth(c);
  return {width + 20, rowHeight(0) + rowHeight(1)};
}

QString TBinaryValueGrid::cell(int column) const {
  return column >= 0 && column < kColumns ? cells_[column] : QString();
}

void TBinaryValueGrid::setCell(int column, const QString& text) {
  // A column outside 0 to 15 is ignored here, and cell() returns an empty text for it.
  if (column < 0 || column >= kColumns) return;
  cells_[column] = text;
  update();
}

void TBinaryValueGrid::setNames(const QStringList& names) {
  names_ = names;
  update();
}

// Adds up the columns to the left, as the last one is wider. Column 2 in row 1 gives x 50, y 49,
// width 25 and height 40.
QRect TBinaryValueGrid::cellRect(int column, int row) const {
  int x = 0;
  for (int c = 0; c < column; ++c) x += columnWidth(c);
  return {x, row == 0 ? 0 : rowHeight(0), columnWidth(column), rowHeight(row)};
}

// An 18 by 18 square about the cell's centre: for column 0 the centre is (12, 68), so the square
// starts at (4, 60). Painting and hit testing both use it, which keeps them in step.
QRect TBinaryValueGrid::squareRect(int column) const {
  const QRect cell = cellRect(column, 1);
  return {cell.center().x() - 8, cell.center().y() - 8, 18, 18};
}

void TBinaryValueGrid::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Window));
  p.setPen(pal.color(QPalette::WindowText));
  for (int c = 0; c < kColumns && c < names_.size(); ++c) {
    const QRect cell = cellRect(c, 0);
    // The origin moves to the cell's lower left corner and turns there. Without save and restore,
    // the shift and rotation would add up from name to name.
    p.save();
    p.translate(cell.left() + 2, cell.bottom());
    p.rotate(-65);  // counter-clockwise, as the names rise to the right
    p.drawText(0, 0, names_[c]);
    p.restore();
  }
  for (int c = 0; c < kColumns; ++c) {
    const QRect square = squareRect(c);
    const bool set = cells_[c] == QLatin1String("1");
    p.fillRect(square, set ? QColor(0, 255, 0) : pal.color(QPalette::Window));
    QStyleOptionButton option;
    option.initFrom(this);
    option.rect = square;
    option.state |= QStyle::State_Raised | QStyle::State_MouseOver;
    style()->drawPrimitive(QStyle::PE_FrameButtonBevel, &option, &p, this);
  }
}

void TBinaryValueGrid::mousePressEvent(QMouseEvent* event) {
  // Drops a click that arrives while OnClick is still running, for example from a nested event
  // loop.
  if (FInMouseClick) return;
  FInMouseClick = true;
  const QPoint at = event->position().toPoint();
  for (int c = 0; c < kColumns; ++c) {
    if (!cellRect(c, 1).contains(at)) continue;
    // Two pixels more on each side make a 22 by 22 target. A click elsewhere flips no bit, though
    // OnClick still runs.
    if (squareRect(c).adjusted(-2, -2, 2, 2).contains(at))
      setCell(c, cells_[c] == QLatin1String("1") ? QStringLiteral("0") : QStringLiteral("1"));
  }
  if (OnClick) OnClick();
  FInMouseClick = false;
}

TInputDialog::TInputDialog(QWidget* parent, const QString& languageFile) : QDialog(parent) {
  // CustomizeWindowHint turns off the default title bar buttons, so the dialog has a title but no
  // close button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  EValue = new QLineEdit(this);
  EMin = new QLineEdit(this);
  EMax = new QLineEdit(this);
  EId = new QLineEdit(this);
  EAdress = new QLineEdit(this);
  for (QLineEdit* e : {EMin, EMax, EId, EAdress}) e->setReadOnly(true);
  LabValue = new QLabel(QStringLiteral("Value"), this);
  LabMin = new QLabel(QStringLiteral("Min"), this);
  LabMax = new QLabel(QStringLiteral("Max"), this);
  LabId = new QLabel(QStringLiteral("Device"), this);
  LabAdress = new QLabel(QStringLiteral("Address"), this);
  for (QWidget* w : std::initializer_list<QWidget*>{EId, EAdress, LabId, LabAdress}) w->hide();
  ButSend = new QPushButton(QStringLiteral("Ok"), this);
  ButCancel = new QPushButton(QStringLiteral("Cancel"), this);
  // Enter is the dialog's own key (it sends from any control).
  ButSend->setAutoDefault(false);
  ButCancel->setAutoDefault(false);
  binaryvaluegrid = new TBinaryValueGrid(this);
  binaryvaluegrid->hide();

  auto* fields = new QGridLayout;
  fields->addWidget(LabValue, 0, 0);
  fields->addWidget(EValue, 0, 1);
  fields->addWidget(LabMin, 1, 0);
  fields->addWidget(EMin, 1, 1);
  fields->addWidget(LabMax, 2, 0);
  fields->addWidget(EMax, 2, 1);
  fields->addWidget(LabId, 3, 0);
  fields->addWidget(EId, 3, 1);
  fields->addWidget(LabAdress, 4, 0);
  fields->addWidget(EAdress, 4, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButSend);
  buttons->addWidget(ButCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(binaryvaluegrid);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);

  QObject::connect(ButSend, &QPushButton::clicked, this, [this] { ButSendClick(); });
  QObject::connect(ButCancel, &QPushButton::clicked, this, [this] { reject(); });
  // The bits go through the edit box as a decimal number, so sending needs no separate case for
  // the grid.
  binaryvaluegrid->OnClick = [this] { EValue->setText(QString::number(BitGridValue())); };

  if (!languageFile.isEmpty()) {
    const IniFile ini(languageFile);
    const QString section = QStringLiteral("InputDialog");
    // A missing or empty entry keeps the built-in text, so an incomplete language file cannot
    // blank a label.
    auto text = [&](const char* key, const QString& fallback) {
      const QString t = ini.readString(section, QString::fromLatin1(key));
      return t.isEmpty() ? fallback : t;
    };
    setWindowTitle(text("Header", windowTitle()));
    ButSend->setText(text("ButOk", ButSend->text()));
    ButCancel->setText(text("ButCancel", ButCancel->text()));
    LabId->setText(text("DeviceLab", LabId->text()));
    LabAdress->setText(text("AdressLab", LabAdress->text()));
    LabValue->setText(text("ValueLab", LabValue->text()));
    LabMin->setText(text("ValueMinLab", LabMin->text()));
    LabMax->setText(text("ValueMaxLab", LabMax->text()));
    MessageWrongValue = text("MessageWrongValue", MessageWrongValue);
  }
}

void TInputDialog::log(const QString& line) {
  if (EventLog) EventLog(line);
}

QString TInputDialog::unit() const { return CurrentList.value(SetpointField::Unit).trimmed(); }

void TInputDialog::SetBitNames(const QString& text) {
  // The namespace is needed: inside the class, the member of the same name hides the free function
  // that splits the text.
  binaryvaluegrid->setNames(brannic::SetBitNames(text));
}

// Spreads the value over the cells, one digit of the bit text per column. The value 5 is
// 0000000000000101, which sets columns 13 and 15. BitGridValue joins the cells in the same order
// for the way back.
void TInputDialog::PassValueToBinaryGrid(int Value) {
  try {
    const QString bits = IntToBitString(Value, 16);
    for (int c = 0; c < TBinaryValueGrid::kColumns; ++c)
      binaryvaluegrid->setCell(c, bits.mid(c, 1));
  } catch (const std::exception& e) {
    messageSink().show(MessageKind::Error,
                       QStringLiteral("std::exception error raised, with message : ") +
                           QString::fromLocal8Bit(e.what()));
  }
}

int TInputDialog::BitGridValue() const {
  QString bits;
  for (int c = 0; c < TBinaryValueGrid::kColumns; ++c) bits += binaryvaluegrid->cell(c);
  return BitStringToInt(bits);
}

void TInputDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
  // The window's activation focuses the box again (and may select it): the caret follows it.
  QTimer::singleShot(0, this, [this] { placeCaret(); });
}

void TInputDialog::placeCaret() {
  if (ValueSelectAll)
    EValue->selectAll();
  else
    EValue->setCursorPosition(static_cast<int>(EValue->text().size()));
}

// Runs at each showing, so it must undo what the previous setpoint left: the grid is hidden and
// the length limit lifted first. With the limit of 2 from a text unit still in place, setText
// would cut a longer value.
void TInputDialog::FormShow() {
  binaryvaluegrid->hide();
  EValue->setMaxLength(32767);
  SplitList(CurrentSetpointSpecific, CurrentList);
  setWindowTitle(CurrentList.value(SetpointField::Name).trimmed());
  EAdress->setText(CurrentList.value(SetpointField::ModbusAddress).trimmed());
  EMin->setText(CurrentList.value(SetpointField::Min).trimmed());
  EMax->setText(CurrentList.value(SetpointField::Max).trimmed());
  EId->setText(QString::number(CurrentModbusID));
  EValue->setFocus();
  EValue->setText(CurrentDatavalue);
  placeCaret();
  log(QStringLiteral("currentlist values"));
  log(QStringLiteral("MAdr: ") + EAdress->text() + QStringLiteral(" MinVal: ") + EMin->text() +
      QStringLiteral(" MaxVal: ") + EMax->text() + QStringLiteral(" ModbusID ") + EId->text());
  log(QStringLiteral("End input value"));
  int width = 220;
  bool ok = false;
  // A value that is not a plain integer leaves ok false, and the special units below then start
  // from 0.
  const int current = CurrentDatavalue.trimmed().toInt(&ok);
  const QString code = unit();
  // Without bit names the grid stays hidden and the value is edited as a plain number.
  if (code == QLatin1String("100") &&
      !CurrentList.value(SetpointField::User1).trimmed().isEmpty()) {
    binaryvaluegrid->show();
    SetBitNames(CurrentList.value(SetpointField::User1));
    PassValueToBinaryGrid(ok ? current : 0);
    width = 462;
  } else if (code == QLatin1String("102") || code == QLatin1String("103")) {
    // The raw number is replaced by its characters, and the caret is placed again because setText
    // moves it and drops the selection.
    EValue->setText(TextUnitDisplay(ok ? current : 0, code));
    EValue->setMaxLength(2);
    placeCaret();
  }
  // 462 leaves room for the grid's 430; the minimum size hint wins when the layout needs more.
  resize(std::max(width, minimumSizeHint().width()), height());
}

// Leaves the dialog open with the rejected text selected, so that typing replaces it.
void TInputDialog::refuse(const QString& text) {
  messageSink().show(MessageKind::Warning, text);
  EValue->setFocus();
  EValue->selectAll();
}

// Turns the text into the raw value in steps: text units to a number, parsing, scaling, range
// check, write. A step that fails returns before anything later runs, so a value out of range
// never reaches SendValue.
void TInputDialog::ButSendClick() {
  QString text = EValue->text();
  const QString code = unit();
  // The characters become their number first, so parsing, scaling and range check work the same
  // for these units.
  if (code == QLatin1String("102") || code == QLatin1String("103")) {
    long long number = 0;
    if (!TextUnitValue(text, code, number)) {
      refuse(MessageWrongValue);
      return;
    }
    text = QString::number(number);
  }
  int errorPosition = 0;
  const double parsed = ParseDecimal(text, errorPosition);
  // Zero means the whole text was read; another value is shown to the user as the error number.
  if (errorPosition != 0) {
    refuse(MessageWrongValue + QStringLiteral(" ErrorNumber: ") + QString::number(errorPosition));
    return;
  }
  // An empty or malformed field counts as 0, for instance no decimals and no offset.
  auto integer = [this](int field) {
    bool ok = false;
    const int v = CurrentList.value(field).trimmed().toInt(&ok);
    return ok ? v : 0;
  };
  const int decimals = integer(SetpointField::Decimals);
  const int offset = integer(SetpointField::Offset);
  const long long s = InputToScaled(parsed, decimals);
  log(QStringLiteral("start Input write value"));
  log(QStringLiteral("decimal: %1 Input value: %2 FloatValue: %3 sValue: %4 offset %5")
          .arg(decimals)
          .arg(EValue->text())
          .arg(parsed)
          .arg(s)
          .arg(offset));
  log(QStringLiteral("End input value"));
  double min = 0, max = 0;
  const bool passed = CheckRange(s, decimals, offset, CurrentList.value(SetpointField::Min),
                                 CurrentList.value(SetpointField::Max), min, max);
  log(QStringLiteral("Start TestBlock"));
  log(QStringLiteral("ComparedValue %1 Decimal: %2 Min: %3 Max: %4 offset %5 Result %6")
          .arg(s - offset)
          .arg(decimals)
          .arg(min)
          .arg(max)
          .arg(offset)
          .arg(passed ? QStringLiteral("True") : QStringLiteral("False")));
  log(QStringLiteral("End TestBlock"));
  if (!passed) {
    refuse(MessageWrongValue);
    return;
  }
  // Without a ready device or a write hook nothing is sent, and the dialog stays open.
  if (!DeviceReady || !DeviceReady() || !SendValue) return;
  const int address = integer(SetpointField::WriteAddress);
  // The offset is taken off again to get the register's value: if 21.3 scales to 213 and the
  // offset is -40, 253 is sent.
  const int value = static_cast<int>(s - offset);
  const WriteOutcome outcome =
      ReadWriteOutcome(SendValue(value, address, integer(SetpointField::Extra)));
  const QString result = QStringLiteral(" Madr : ") + EAdress->text() +
                         QStringLiteral(" -> EEadr ") + QString::number(address) +
                         QStringLiteral(" Value  = ") + QString::number(value);
  if (!outcome.success) {
    // A refused or unanswered write keeps the dialog open with the value for another try.
    log(QStringLiteral("_Write_Error") + result + QStringLiteral(" Responsstatus ") +
        outcome.status);
    refuse(QStringLiteral("_Write_Error") + result + QStringLiteral(" Responsstatus ") +
           outcome.status);
    return;
  }
  log(QStringLiteral("success") + result);
  accept();
}

void TInputDialog::keyPressEvent(QKeyEvent* event) {
  // Handled here without passing the key on, as QDialog would otherwise look for a default button
  // to click.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ButSendClick();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Both accept and reject end in done, so the hook runs once for either, before the dialog is
// hidden.
void TInputDialog::done(int result) {
  if (OnCloseQuery) OnCloseQuery();
  QDialog::done(result);
}

}  // namespace brannic
