// A small lamp: lit in one colour, dark in another, blinking while lit when asked. Drawn with
// QPainter; the two pictures are rebuilt whenever a colour or the style changes.
#pragma once

#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace brannic {

enum class TLEDStyle { LEDSmall, LEDLarge, LEDSqSmall, LEDSqLarge, LEDVertical, LEDHorizontal };

class TALed : public QWidget {
 public:
  explicit TALed(QWidget* parent = nullptr);
  ~TALed() override;

  bool Value() const { return value_; }
  void ChangeValue(bool value);
  bool Blink() const { return blink_; }
  void ChangeBlink(bool blink);
  QColor TrueColor() const { return trueColor_; }
  void SetTrueColor(const QColor& color);
  QColor FalseColor() const { return falseColor_; }
  void SetFalseColor(const QColor& color);
  int Interval() const { return interval_; }
  void SetInterval(int ms);
  TLEDStyle LEDStyle() const { return style_; }
  void ChangeStyle(TLEDStyle style);

  // True while the dark picture is shown.
  bool ColorTemp() const { return colorTemp_; }
  bool blinking() const { return timer_ != nullptr; }
  const QImage& litPicture() const { return lit_; }
  const QImage& darkPicture() const { return dark_; }
  // Rebuilds of the pictures so far (each colour or style change makes one).
  int pictureBuilds() const { return builds_; }

  std::function<void()> OnTimer;
  std::function<void()> OnMouseEnter;
  std::function<void()> OnMouseLeave;

  QSize sizeHint() const override { return size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void CreateLedBitmap();
  void SetToTrueColor();
  void SetToFalseColor();
  void SetLedTimer();
  void ResetLedTimer();
  QImage drawLamp(const QColor& color) const;

  QImage lit_, dark_;
  QTimer* timer_ = nullptr;
  QColor trueColor_ = QColor(0, 255, 0);       // lime
  QColor falseColor_ = QColor(192, 192, 192);  // silver
  bool blink_ = true;
  bool value_ = false;
  int interval_ = 1000;
  TLEDStyle style_ = TLEDStyle::LEDSmall;
  bool colorTemp_ = true;
  int builds_ = 0;
};

}  // namespace brannic
