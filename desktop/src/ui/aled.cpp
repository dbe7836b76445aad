/*
 * Shows one of two pre-drawn pictures, chosen by the flag colorTemp_, where true means the dark
 * one. The value and the blink switch together decide whether a timer exists; its ticks flip the
 * flag, and a null timer_ means no blinking. The colour setters stop a running blink, redraw both
 * pictures and start it again, while a style change redraws them under the running timer. State
 * changes only request a repaint; paintEvent copies the chosen picture to the screen.
 */
#include "ui/aled.h"

#include <QEnterEvent>
#include <QPainter>
#include <QRadialGradient>

namespace brannic {
namespace {
QSize styleSize(TLEDStyle style) {
  switch (style) {
    case TLEDStyle::LEDSmall:
    case TLEDStyle::LEDSqSmall:
      return {16, 16};
    case TLEDStyle::LEDLarge:
    case TLEDStyle::LEDSqLarge:
      return {22, 22};
    case TLEDStyle::LEDVertical:
      return {14, 22};
    case TLEDStyle::LEDHorizontal:
      return {22, 14};
  }
  return {16, 16};
}
}  // namespace

TALed::TALed(QWidget* parent) : QWidget(parent) {
  setFixedSize(16, 16);
  CreateLedBitmap();
}

TALed::~TALed() { ResetLedTimer(); }

QImage TALed::drawLamp(const QColor& color) const {
  const QSize s = styleSize(style_);
  QImage image(s, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the one-pixel outline on whole pixels, so it is not cut at the
  // image edge: a 16-pixel picture gets bounds of 15, and in the square styles a lens of 11.
  const QRectF bounds(0.5, 0.5, s.width() - 1.0, s.height() - 1.0);
  const bool round = style_ == TLEDStyle::LEDSmall || style_ == TLEDStyle::LEDLarge;
  // A lamp, not a box: the square styles are a dark housing around a round lens.
  QRectF lens = bounds;
  if (!round) {
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(70, 70, 70));
    p.drawRoundedRect(bounds, 2, 2);
    lens = bounds.adjusted(2, 2, -2, -2);
  }
  // The lens is the colour in its middle, darker towards its rim.
  QRadialGradient shade(lens.center(), lens.width() / 2);
  shade.setColorAt(0.0, color);
  shade.setColorAt(0.55, color);
  shade.setColorAt(1.0, color.darker(150));
  p.setPen(QPen(color.darker(220), 1));
  p.setBrush(shade);
  p.drawEllipse(lens);
  // A small highlight, away from the centre, so the centre keeps the lamp's colour.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 130));
  p.drawEllipse(QRectF(lens.left() + lens.width() * 0.2, lens.top() + lens.height() * 0.15,
                       lens.width() * 0.25, lens.height() * 0.18));
  return image;
}

void TALed::CreateLedBitmap() {
  const QSize s = styleSize(style_);
  setFixedSize(s);
  lit_ = drawLamp(trueColor_);
  dark_ = drawLamp(falseColor_);
  ++builds_;
}

void TALed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(rect(), colorTemp_ ? dark_ : lit_);
}

void TALed::SetToTrueColor() {
  colorTemp_ = false;
  update();
}

void TALed::SetToFalseColor() {
  colorTemp_ = true;
  update();
}

void TALed::SetLedTimer() {
  if (timer_) return;
  // A blink begins lit, so the first tick turns the lamp dark; a call while the timer runs has
  // returned above and leaves its phase alone.
  colorTemp_ = false;
  timer_ = new QTimer(this);
  timer_->setInterval(interval_);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    colorTemp_ = !colorTemp_;
    update();
    // Called after the flip, so ColorTemp() already tells the new picture.
    if (OnTimer) OnTimer();
  });
  timer_->start();
}

void TALed::ResetLedTimer() {
  delete timer_;
  timer_ = nullptr;
}

void TALed::ChangeValue(bool value) {
  if (value == value_) return;
  value_ = value;
  if (value_) {
    SetToTrueColor();
    if (blink_) SetLedTimer();
  } else {
    ResetLedTimer();
    SetToFalseColor();
  }
}

void TALed::ChangeBlink(bool blink) {
  if (blink == blink_) return;
  if (value_)
    SetToTrueColor();
  else
    SetToFalseColor();
  blink_ = blink;
  // With the value off, the blink wish is only stored; ChangeValue(true) starts the timer later.
  if (blink_ && value_)
    SetLedTimer();
  else
    ResetLedTimer();
}

void TALed::SetTrueColor(const QColor& color) {
  if (color == trueColor_) return;
  const bool wasBlink = blink_;
  // ChangeBlink(false) also clears blink_, hence the copy in wasBlink. If no timer was running,
  // the later ChangeBlink(wasBlink) finds nothing changed and returns.
  if (blinking()) ChangeBlink(false);
  trueColor_ = color;
  CreateLedBitmap();
  ChangeBlink(wasBlink);
  update();
}

void TALed::SetFalseColor(const QColor& color) {
  if (color == falseColor_) return;
  const bool wasBlink = blink_;
  if (blinking()) ChangeBlink(false);
  falseColor_ = color;
  CreateLedBitmap();
  ChangeBlink(wasBlink);
  update();
}

void TALed::SetInterval(int ms) {
  interval_ = ms;
  // Without a timer the new interval is simply kept for the next SetLedTimer.
  if (timer_) timer_->setInterval(ms);
}

void TALed::ChangeStyle(TLEDStyle style) {
  if (style == style_) return;
  style_ = style;
  CreateLedBitmap();
  update();
}

void TALed::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (OnMouseEnter) OnMouseEnter();
}

void TALed::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (OnMouseLeave) OnMouseLeave();
}

}  // namespace brannic
