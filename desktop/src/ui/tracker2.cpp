/*
 * Draws a slider with one or two thumbs and turns key presses, clicks and drags into positions.
 * Property setters store a value, rebuild the cached pictures and layout that depend on it and
 * queue a repaint; paintEvent then draws track, ticks and thumbs from that cached state. The thumb
 * picture has to be made before the track rectangle is calculated, because making it sets the
 * thumb sizes the layout reads. Input handlers work out a target value and pass it to SetPositionL
 * or SetPositionU, which clamp it and fire OnChange.
 */
#include "ui/tracker2.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPolygon>

namespace brannic {

namespace {
// Pointer pictures (width x height when pointing up or down), by size.
QSize pointerSize(TThumbStyle style) {
  switch (style) {
    case TThumbStyle::tsSmallPointer:
      return {11, 16};
    case TThumbStyle::tsMediumPointer:
      return {15, 22};
    default:
      return {21, 30};
  }
}

bool isPointer(TThumbStyle style) {
  return style == TThumbStyle::tsSmallPointer || style == TThumbStyle::tsMediumPointer ||
         style == TThumbStyle::tsLargePointer;
}
}  // namespace

TTrackBar2::TTrackBar2(QWidget* parent) : QWidget(parent) {
  const QColor face = palette().color(QPalette::Button);
  FTickColor = face;
  FThumbColor = face;
  setFocusPolicy(Qt::StrongFocus);  // tab stop, and the control takes the arrow keys
  // The widget is still hidden, so Qt holds the resize event back until it is shown. The pictures
  // and layout are therefore built by hand below, for the default vertical orientation; the first
  // resizeEvent turns a 500 by 50 control horizontal.
  resize(500, 50);
  MakeDitherBitmap();
  MakeTickBitmap();
  MakeThumbBitmap();
  CalcTrackRect();
}

TTrackBar2::~TTrackBar2() = default;

void TTrackBar2::SetMax(int value) {
  if (value == FMax) return;
  FMax = value;
  if (FPositionU > FMax) FPositionU = FMax;
  CalcTrackRect();
  redraw();
}

void TTrackBar2::SetMin(int value) {
  if (value == FMin) return;
  FMin = value;
  if (FPositionL < FMin) FPositionL = FMin;
  CalcTrackRect();
  redraw();
}

void TTrackBar2::SetOrientation(Qt::Orientation value) {
  if (value == FOrientation) return;
  FOrientation = value;
  const bool mismatch = (value == Qt::Vertical && width() > height()) ||
                        (value == Qt::Horizontal && height() > width());
  // resizeEvent derives the orientation from the longer side, so without swapping the sides the
  // next resize would turn the control back.
  if (mismatch) resize(height(), width());
  MakeThumbBitmap();
  CalcTrackRect();
  redraw();
}

void TTrackBar2::SetTrackSize(int value) {
  if (value == FTrackSize) return;
  FTrackSize = value;
  CalcTrackRect();
  redraw();
}

void TTrackBar2::SetTrackStyle(TTrackStyle value) {
  if (value == FTrackStyle) return;
  FTrackStyle = value;
  redraw();
}

void TTrackBar2::SetTrackColor(const QColor& value) {
  if (value == FTrackColor) return;
  FTrackColor = value;
  MakeDitherBitmap();
  redraw();
}

void TTrackBar2::SetTickInterval(int value) {
  if (value == FTickInterval) return;
  FTickInterval = value;
  redraw();
}

void TTrackBar2::SetTickSize(int value) {
  if (value == FTickSize) return;
  FTickSize = value;
  MakeTickBitmap();
  redraw();
}

void TTrackBar2::SetTickColor(const QColor& value) {
  if (value == FTickColor) return;
  FTickColor = value;
  MakeTickBitmap();
  redraw();
}

void TTrackBar2::SetTickStyle(TTickStyle value) {
  if (value == FTickStyle) return;
  FTickStyle = value;
  // Lines start out black whatever colour was set before, so a coloured line needs SetTickColor
  // after this call.
  if (value == TTickStyle::tiLine) FTickColor = Qt::black;
  MakeTickBitmap();
  redraw();
}

void TTrackBar2::SetTickOrientation(TTickOrientation value) {
  if (value == FTickOrientation) return;
  FTickOrientation = value;
  MakeThumbBitmap();
  CalcTrackRect();
  redraw();
}

void TTrackBar2::SetThumbSize(int value) {
  if (value == FThumbSize) return;
  FThumbSize = value;
  // For the pointer styles this replaces FThumbSize with the fixed picture size, so the value just
  // stored lasts only with the other styles.
  MakeThumbBitmap();
  CalcTrackRect();
  redraw();
}

void TTrackBar2::SetThumbStyle(TThumbStyle value) {
  if (value == FThumbStyle) return;
  FThumbStyle = value;
  MakeThumbBitmap();
  CalcTrackRect();
  redraw();
}

void TTrackBar2::SetThumbColor(const QColor& value) {
  if (value == FThumbColor) return;
  FThumbColor = value;
  MakeThumbBitmap();
  redraw();
}

void TTrackBar2::SetSecondThumb(bool value) {
  if (value == FSecondThumb) return;
  FSecondThumb = value;
  MakeThumbBitmap();
  redraw();
}

void TTrackBar2::SetDitherThumb(bool value) {
  if (value == FDitherThumb) return;
  FDitherThumb = value;
  if (!isEnabled()) redraw();
}

void TTrackBar2::SetPositionL(int value) {
  FPositionL = value;
  // With two thumbs the upper position is the limit: with PositionU at 10, a value of 15 becomes
  // 9. With one thumb, 25 becomes 20 at the default maximum.
  if (FSecondThumb && value >= FPositionU)
    FPositionL = FPositionU - 1;
  else if (value > FMax)
    FPositionL = FMax;
  else if (value < FMin)
    FPositionL = FMin;
  // This fires on each call, so a handler that sets the position again without a condition would
  // recurse without end.
  DoChange();
  redraw();
}

void TTrackBar2::SetPositionU(int value) {
  FPositionU = value;
  if (value > FMax)
    FPositionU = FMax;
  else if (value <= FPositionL)
    FPositionU = FPositionL + 1;
  DoChange();
  redraw();
}

// Handlers are optional, and calling an empty std::function would throw, hence the test here and
// in the DoDraw methods.
void TTrackBar2::DoChange() {
  if (OnChange) OnChange(*this);
}

// Maps FMin and FMax to pixels along the control and centres the result. At 500 by 50 with the
// default rectangle thumb of size 20, h is 5 and FUsablePixels 480, so the track first runs from 5
// to 485; FCentering becomes (500 - 480) / 2 - 5 = 5 and moves it to 10 to 490. Ticks and thumbs
// add the same FCentering, which keeps them aligned with the track.
void TTrackBar2::CalcTrackRect() {
  const int h = FThumbHalfSize;
  if (FOrientation == Qt::Horizontal) {
    FUsablePixels = width() - FThumbSize;
    int from = FUsablePixels * FMin / range() + h;
    int to = FUsablePixels * FMax / range() + h;
    FCentering = (width() - (to - from)) / 2 - h;
    from += FCentering;
    to += FCentering;
    // Both corners belong to a QRect, so a track size of 10 at height 50 covers rows 20 to 30.
    FTrackRect = QRect(QPoint(from, height() / 2 - FTrackSize / 2),
                       QPoint(to, height() / 2 + FTrackSize / 2));
  } else {
    FUsablePixels = height() - FThumbSize;
    int from = FUsablePixels * FMin / range() + h;
    int to = FUsablePixels * FMax / range() + h;
    FCentering = (height() - (to - from)) / 2 - h;
    from += FCentering;
    to += FCentering;
    FTrackRect =
        QRect(QPoint(width() / 2 - FTrackSize / 2, from), QPoint(width() / 2 + FTrackSize / 2, to));
  }
}

// Besides the picture this sets FThumbHalfSize, so it must run again when style, size, colour,
// orientation or tick side changes.
void TTrackBar2::MakeThumbBitmap() {
  const bool horizontal = FOrientation == Qt::Horizontal;
  if (isPointer(FThumbStyle)) {
    // A pointer pointing at the track from the side the ticks are on (both: top or left).
    QSize size = pointerSize(FThumbStyle);
    if (!horizontal) size.transpose();
    FThumbSize = horizontal ? size.width() : size.height();
    FThumbHalfSize = FThumbSize / 2;
    FThumbBmp = QImage(size, QImage::Format_ARGB32_Premultiplied);
    FThumbBmp.fill(Qt::transparent);
    const bool towardsEnd = FTickOrientation == TTickOrientation::toBottomRight;
    const int w = size.width() - 1, hgt = size.height() - 1;
    QPolygon shape;
    if (horizontal) {
      // For a small pointer w is 10 and hgt 15, so tip is 6 and the upward shape runs through
      // (6,0), (10,6), (10,15), (0,15) and (0,6).
      const int tip = w / 2 + 1;
      if (!towardsEnd)  // "UP": the tip at the top
        shape << QPoint(tip, 0) << QPoint(w, tip) << QPoint(w, hgt) << QPoint(0, hgt)
              << QPoint(0, tip);
      else
        shape << QPoint(0, 0) << QPoint(w, 0) << QPoint(w, hgt - tip) << QPoint(tip, hgt)
              << QPoint(0, hgt - tip);
    } else {
      const int tip = hgt / 2 + 1;
      if (!towardsEnd)  // "LEFT"
        shape << QPoint(0, tip) << QPoint(tip, 0) << QPoint(w, 0) << QPoint(w, hgt)
              << QPoint(tip, hgt);
      else
        shape << QPoint(0, 0) << QPoint(w - tip, 0) << QPoint(w, tip) << QPoint(w - tip, hgt)
              << QPoint(0, hgt);
    }
    QPainter p(&FThumbBmp);
    p.setPen(Qt::black);
    p.setBrush(FThumbColor);
    p.drawPolygon(shape);
  } else if (FThumbStyle == TThumbStyle::tsUserDrawn) {
    // DrawThumbs does not paint this square, but its size still places the thumb and decides which
    // clicks hit it.
    FThumbHalfSize = FThumbSize / 2;
    FThumbBmp = QImage(FThumbSize, FThumbSize, QImage::Format_ARGB32_Premultiplied);
    FThumbBmp.fill(Qt::transparent);
  } else {
    // The rectangle is half as long along the track as across it, so half of that is a quarter:
    // size 20 gives a 10 by 20 picture and a half size of 5.
    FThumbHalfSize = FThumbSize / 4;
    const QSize size =
        horizontal ? QSize(FThumbSize / 2, FThumbSize) : QSize(FThumbSize, FThumbSize / 2);
    // A size below 2 would halve to 0 and give a null image, on which QPainter cannot draw.
    FThumbBmp = QImage(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    FThumbBmp.fill(FThumbColor);
    QPainter p(&FThumbBmp);
    const QRect r(QPoint(0, 0), size);
    if (FThumbStyle == TThumbStyle::tsRectangle) {
      p.setPen(Qt::black);
      p.setBrush(Qt::NoBrush);
      // A one pixel pen covers one column and row more than the rectangle's size, so shrinking
      // keeps the frame inside the picture.
      p.drawRect(r.adjusted(0, 0, -1, -1));
    } else {
      drawEdges(p, r, FThumbStyle == TThumbStyle::tsRaisedRectangle);
    }
  }
}

void TTrackBar2::drawEdges(QPainter& canvas, const QRect& rect, bool raised) const {
  // Two lines of 3D edge: the outer light/dark pair and the inner silver/grey pair.
  const QColor outerTL = raised ? QColor(Qt::white) : QColor(Qt::black);
  const QColor outerBR = raised ? QColor(Qt::black) : QColor(Qt::white);
  const QColor innerTL = raised ? QColor(192, 192, 192) : QColor(128, 128, 128);
  const QColor innerBR = raised ? QColor(128, 128, 128) : QColor(192, 192, 192);
  auto frame = [&canvas](const QRect& r, const QColor& tl, const QColor& br) {
    if (r.width() <= 0 || r.height() <= 0) return;
    canvas.setPen(tl);
    canvas.drawLine(r.topLeft(), r.topRight());
    canvas.drawLine(r.topLeft(), r.bottomLeft());
    canvas.setPen(br);
    canvas.drawLine(r.bottomLeft(), r.bottomRight());
    canvas.drawLine(r.topRight(), r.bottomRight());
  };
  frame(rect, outerTL, outerBR);
  frame(rect.adjusted(1, 1, -1, -1), innerTL, innerBR);
}

void TTrackBar2::MakeTickBitmap() {
  const int s = FTickSize > 0 ? FTickSize : 1;
  FTickBmp = QImage(s, s, QImage::Format_ARGB32_Premultiplied);
  FTickBmp.fill(FTickColor);
  QPainter p(&FTickBmp);
  const QRect r(0, 0, s, s);
  auto frame = [&p, &r](const QColor& tl, const QColor& br) {
    p.setPen(tl);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(br);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
  };
  if (FTickStyle == TTickStyle::tiSquare) frame(Qt::black, Qt::black);
  if (FTickStyle == TTickStyle::tiRaisedSquare) frame(Qt::white, Qt::black);
  if (FTickStyle == TTickStyle::tiLoweredSquare) frame(Qt::black, Qt::white);
}

// An 8 by 8 checkerboard used as a repeating brush for the disabled look; the even side lets the
// pattern run on across tile borders. On a silver track the dots turn grey, or they would vanish.
void TTrackBar2::MakeDitherBitmap() {
  FDitherBmp = QImage(8, 8, QImage::Format_RGB32);
  FDitherBmp.fill(FTrackColor);
  const QColor silver(192, 192, 192);
  const QColor dot = FTrackColor == silver ? QColor(128, 128, 128) : silver;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if ((row + col) % 2 == 1) FDitherBmp.setPixelColor(col, row, dot);
}

void TTrackBar2::paintEvent(QPaintEvent*) {
  // Runs before the painter opens, so layout changes made by the handler show in this same pass
  // and a painter of its own does not clash with the one below.
  if (OnPaint) OnPaint(*this);
  FThumbRectL = FThumbRectU = QRect();
  QPainter canvas(this);
  DrawTrack(canvas);
  DrawTicks(canvas);
  DrawThumbs(canvas);
  if (hasFocus()) {
    QPen pen(Qt::black, 1, Qt::DotLine);
    canvas.setPen(pen);
    canvas.setBrush(Qt::NoBrush);
    canvas.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void TTrackBar2::DrawTrack(QPainter& canvas) {
  if (FTrackStyle == TTrackStyle::trUserDrawn) {
    DoDrawTrack(canvas);
    return;
  }
  if (isEnabled())
    canvas.fillRect(FTrackRect, FTrackColor);
  else
    canvas.fillRect(FTrackRect, QBrush(FDitherBmp));
  if (FTrackStyle != TTrackStyle::trFlat)
    drawEdges(canvas, FTrackRect, FTrackStyle == TTrackStyle::trRaised);
}

void TTrackBar2::DoDrawTrack(QPainter& canvas) {
  if (OnDrawTrack) OnDrawTrack(*this, canvas);
}

void TTrackBar2::DrawTicks(QPainter& canvas) {
  // Zero or less turns ticks off, since the loop below would not end with such a step.
  if (FTickInterval <= 0) return;
  const bool horizontal = FOrientation == Qt::Horizontal;
  const bool first = FTickOrientation != TTickOrientation::toBottomRight;
  const bool second = FTickOrientation != TTickOrientation::toTopLeft;
  canvas.setPen(FTickColor);
  const int across = horizontal ? height() : width();
  // Ticks count from FMin, so the maximum gets one only if the interval fits: 0 to 20 by 6 gives
  // 0, 6, 12 and 18.
  for (int v = FMin; v <= FMax; v += FTickInterval) {
    // The tick marks the thumb's centre for that value: 10 of 20 at width 500 gives 240 + 5 + 5 =
    // 250. A vertical track counts down from FMax, which puts the maximum at the top.
    const int p = horizontal ? v * FUsablePixels / range() + FThumbHalfSize + FCentering
                             : (FMax - v) * FUsablePixels / range() + FThumbHalfSize + FCentering;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0 && !first) || (side == 1 && !second)) continue;
      // Two pixels stay free at either border: a 6 pixel tick at height 50 covers 42 to 47.
      const int edge = side == 0 ? 2 : across - FTickSize - 2;
      const int x = horizontal ? p : edge;
      const int y = horizontal ? edge : p;
      switch (FTickStyle) {
        case TTickStyle::tiUserDrawn:
          DoDrawTick(canvas, x, y, v);
          break;
        case TTickStyle::tiLine:
          if (horizontal)
            canvas.drawLine(x, y, x, y + FTickSize - 1);
          else
            canvas.drawLine(x, y, x + FTickSize - 1, y);
          break;
        default:
          if (horizontal)
            canvas.drawImage(x - FTickSize / 2, y, FTickBmp);
          else
            canvas.drawImage(x, y - FTickSize / 2, FTickBmp);
          break;
      }
    }
  }
}

void TTrackBar2::DoDrawTick(QPainter& canvas, int x, int y, int position) {
  if (OnDrawTick) OnDrawTick(*this, canvas, x, y, position);
}

// FThumbHalfSize is left out because this is the picture's corner, not its centre. Position 0 at
// width 500 gives x = 5, and the 10 pixel thumb sits around the track's start at 10.
QPoint TTrackBar2::ThumbPlaceL() const {
  if (FOrientation == Qt::Horizontal)
    return {FUsablePixels * FPositionL / range() + FCentering,
            height() / 2 - FThumbBmp.height() / 2};
  return {width() / 2 - FThumbBmp.width() / 2,
          (FMax - FPositionL) * FUsablePixels / range() + FCentering};
}

QPoint TTrackBar2::ThumbPlaceU() const {
  if (FOrientation == Qt::Horizontal)
    return {FUsablePixels * FPositionU / range() + FCentering,
            height() / 2 - FThumbBmp.height() / 2};
  return {width() / 2 - FThumbBmp.width() / 2,
          (FMax - FPositionU) * FUsablePixels / range() + FCentering};
}

void TTrackBar2::DrawThumbs(QPainter& canvas) {
  const QPoint lower = ThumbPlaceL();
  const QPoint upper = ThumbPlaceU();
  const QSize size = FThumbBmp.size();
  auto drawOne = [&](const QPoint& at) {
    if (FThumbStyle == TThumbStyle::tsUserDrawn) {
      DoDrawThumb(canvas, at.x(), at.y());
      return;
    }
    canvas.drawImage(at, FThumbBmp);  // pointers keep their surroundings (alpha)
    // The pattern spares the two edge lines on each side, so it needs more than 4 pixels each way.
    if (!isEnabled() && FDitherThumb && size.width() > 4 && size.height() > 4)
      canvas.fillRect(QRect(at, size).adjusted(2, 2, -2, -2), QBrush(FDitherBmp));
  };
  drawOne(lower);
  FThumbRectL = QRect(lower, size);
  if (!FSecondThumb) return;
  drawOne(upper);
  FThumbRectU = QRect(upper, size);
  canvas.setPen(Qt::black);
  if (FOrientation == Qt::Horizontal) {
    // Marks the middle between the thumbs: lower at 5, upper at 245 and a width of 10 give (10 +
    // 245 + 5) / 2 - 1 = 129.
    const int x = (size.width() + upper.x() + lower.x()) / 2 - 1;
    canvas.drawLine(x, FTrackRect.top(), x, FTrackRect.bottom());
  } else {
    const int y = (size.height() + lower.y() + upper.y()) / 2 - 1;
    canvas.drawLine(FTrackRect.left(), y, FTrackRect.right(), y);
  }
}

void TTrackBar2::DoDrawThumb(QPainter& canvas, int x, int y) {
  if (OnDrawThumb) OnDrawThumb(*this, canvas, x, y);
}

// The result is not limited to Min and Max; the position setters do that. The division truncates:
// x = 250 at width 500 gives 245 * 20 / 480 = 10.
int TTrackBar2::valueAt(const QPoint& point) const {
  const int usable = FUsablePixels > 0 ? FUsablePixels : 1;
  if (FOrientation == Qt::Horizontal) return (point.x() - FThumbHalfSize) * range() / usable;
  return FMax - (point.y() + FThumbHalfSize) * range() / usable;
}

void TTrackBar2::keyPressEvent(QKeyEvent* event) {
  const bool upper = FSecondThumb && (event->modifiers() & Qt::ShiftModifier);
  int step = 0;
  switch (event->key()) {
    case Qt::Key_PageUp:
      step = FLargeChange;
      break;
    case Qt::Key_PageDown:
      step = -FLargeChange;
      break;
    case Qt::Key_Left:
    case Qt::Key_Down:
      step = -FSmallChange;
      break;
    case Qt::Key_Right:
    case Qt::Key_Up:
      step = FSmallChange;
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  // The setters clamp the step, so a thumb at its limit stays there, though OnChange still fires.
  if (upper)
    SetPositionU(FPositionU + step);
  else
    SetPositionL(FPositionL + step);
  event->accept();
}

void TTrackBar2::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  const QPoint at = event->position().toPoint();
  const QSize size = FThumbBmp.size();
  // Computed from the current positions, not taken from the last painting, so a click before a
  // pending repaint meets the new places.
  const QRect lowerRect(ThumbPlaceL(), size);
  const QRect upperRect(ThumbPlaceU(), size);
  bool upper = false;
  if (FSecondThumb) {
    if (FOrientation == Qt::Horizontal)
      upper = at.x() > (lowerRect.right() + upperRect.left()) / 2;
    else
      upper = at.y() < (lowerRect.top() + upperRect.bottom()) / 2;
  }
  const QRect& concerned = upper ? upperRect : lowerRect;
  // Grabbing a thumb only starts the drag; its position changes with the first mouse move. A click
  // beside it can move the thumb but starts no drag.
  if (concerned.contains(at)) {
    (upper ? FTrackingU : FTrackingL) = true;
    return;
  }
  const int current = upper ? FPositionU : FPositionL;
  int target = valueAt(at);
  if (event->modifiers() & Qt::ShiftModifier) {
    const int thumbCentre =
        FOrientation == Qt::Horizontal ? concerned.center().x() : concerned.center().y();
    const int press = FOrientation == Qt::Horizontal ? at.x() : at.y();
    const bool towardsMax =
        FOrientation == Qt::Horizontal ? press > thumbCentre : press < thumbCentre;
    // Reached when the click lies beside the thumb, level with its centre, where neither direction
    // applies.
    if (press == thumbCentre) return;
    target = current + (towardsMax ? FSmallChange : -FSmallChange);
  }
  if (upper)
    SetPositionU(target);
  else
    SetPositionL(target);
}

// The thumb follows the pointer's absolute place, and each move during a drag fires OnChange.
void TTrackBar2::mouseMoveEvent(QMouseEvent* event) {
  if (!FTrackingL && !FTrackingU) return;
  const int value = valueAt(event->position().toPoint());
  if (FTrackingU)
    SetPositionU(value);
  else
    SetPositionL(value);
}

void TTrackBar2::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) FTrackingL = FTrackingU = false;
  QWidget::mouseReleaseEvent(event);
}

void TTrackBar2::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  redraw();
}

void TTrackBar2::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  redraw();
}

void TTrackBar2::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The longer side decides; a square control keeps the orientation it has. The thumb picture
  // depends on it and is rebuilt before the layout.
  if (width() > height())
    FOrientation = Qt::Horizontal;
  else if (height() > width())
    FOrientation = Qt::Vertical;
  MakeThumbBitmap();
  CalcTrackRect();
}

void TTrackBar2::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) redraw();
}

}  // namespace brannic
