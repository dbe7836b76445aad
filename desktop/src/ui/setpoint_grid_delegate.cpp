/*
 * Paints a grid cell completely by itself, without the base class: first the row's background,
 * then a check box or one line of shortened text, between a save and a restore of the painter.
 */
#include "ui/setpoint_grid_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionButton>

namespace brannic {

QRect SetpointGridDelegate::checkBoxRect(const QRect& cell) {
  // `right()` is the last pixel inside the cell, hence the + 1. A cell at 0, 0 of 100 x 20 has
  // right 99, so the box starts at 84, 4 and covers 84 to 95, leaving 96 to 99 free.
  return {cell.right() - 4 - 12 + 1, cell.top() + (cell.height() - 12) / 2, 12, 12};
}

void SetpointGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  const QPalette& pal = option.palette;
  // Row 0 of the grid is its header: setpoint rows count from 1, odd ones in the window colour.
  const bool even = (index.row() + 1) % 2 == 0;
  painter->save();
  painter->fillRect(option.rect, even ? pal.color(QPalette::Inactive, QPalette::Highlight)
                                      : pal.color(QPalette::Window));
  const bool selected = option.state & QStyle::State_Selected;
  const QString text = index.data(Qt::DisplayRole).toString();
  if (index.column() == checkColumn_) {
    const QRect box = checkBoxRect(option.rect);
    painter->fillRect(box, pal.color(QPalette::Window));
    QStyleOptionButton check;
    check.rect = box;
    check.state =
        QStyle::State_Enabled | (text == QLatin1String("1") ? QStyle::State_On : QStyle::State_Off);
    check.features = QStyleOptionButton::Flat;
    // The option may carry no widget; the application's style draws the box then.
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, widget);
  } else {
    QFont font = option.font;
    font.setBold(selected);
    painter->setFont(font);
    painter->setPen(selected ? QColor(Qt::blue) : pal.color(QPalette::WindowText));
    const QRect area = option.rect.adjusted(2, 0, -2, 0);
    // Measured with the font chosen above, since bold text is wider and would overrun an area
    // measured in the normal one.
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, area.width());
    painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
  painter->restore();
}

}  // namespace brannic
