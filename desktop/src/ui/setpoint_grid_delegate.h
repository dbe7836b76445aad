// The look of the setpoint grids: rows alternating between the window colour and the inactive
// highlight colour, the selected row's text bold and blue, texts on one line cut with an
// ellipsis, and optionally a check box column whose cells hold "1" (checked) or anything else.
#pragma once

#include <QStyledItemDelegate>

namespace brannic {

class SetpointGridDelegate : public QStyledItemDelegate {
 public:
  // `checkColumn` -1: no check box column.
  explicit SetpointGridDelegate(QObject* parent = nullptr, int checkColumn = -1)
      : QStyledItemDelegate(parent), checkColumn_(checkColumn) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // The 12 x 12 box of a check cell: vertically centred, right edge 4 pixels inside the cell.
  static QRect checkBoxRect(const QRect& cell);

 private:
  int checkColumn_;
};

}  // namespace brannic
