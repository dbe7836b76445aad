// A track bar with one or two thumbs, drawn by itself with QPainter. With two thumbs it selects
// a range: a lower and an upper position that never cross. The pixel formulas assume a minimum
// of 0, as every user of the control has it.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>
#include <functional>

class QPainter;

namespace brannic {

enum class TTrackStyle { trUserDrawn, trFlat, trRaised, trLowered };
// The pointer styles come in fixed sizes that replace ThumbSize; the other styles follow it.
enum class TThumbStyle {
  tsUserDrawn,
  tsRectangle,
  tsRaisedRectangle,
  tsLoweredRectangle,
  tsSmallPointer,
  tsMediumPointer,
  tsLargePointer
};
enum class TTickStyle { tiUserDrawn, tiLine, tiSquare, tiRaisedSquare, tiLoweredSquare };
// A horizontal control uses the top or bottom part of a name, a vertical one the left or right
// part.
enum class TTickOrientation { toTopLeft, toBottomRight, toBoth };

// A derived class replaces drawing steps through the protected virtual methods, while a user of
// the class picks a user-drawn style and sets the matching OnDraw handler.
class TTrackBar2 : public QWidget {
 public:
  using TDrawTrackEvent = std::function<void(TTrackBar2& sender, QPainter& canvas)>;
  using TDrawThumbEvent = std::function<void(TTrackBar2& sender, QPainter& canvas, int x, int y)>;
  using TDrawTickEvent =
      std::function<void(TTrackBar2& sender, QPainter& canvas, int x, int y, int position)>;

  explicit TTrackBar2(QWidget* parent = nullptr);
  ~TTrackBar2() override;

  int Max() const { return FMax; }
  void SetMax(int value);
  int Min() const { return FMin; }
  void SetMin(int value);
  Qt::Orientation Orientation() const { return FOrientation; }
  void SetOrientation(Qt::Orientation value);
  int TrackSize() const { return FTrackSize; }
  void SetTrackSize(int value);
  TTrackStyle TrackStyle() const { return FTrackStyle; }
  void SetTrackStyle(TTrackStyle value);
  QColor TrackColor() const { return FTrackColor; }
  void SetTrackColor(const QColor& value);
  int TickSize() const { return FTickSize; }
  void SetTickSize(int value);
  TTickStyle TickStyle() const { return FTickStyle; }
  void SetTickStyle(TTickStyle value);
  QColor TickColor() const { return FTickColor; }
  void SetTickColor(const QColor& value);
  TTickOrientation TickOrientation() const { return FTickOrientation; }
  void SetTickOrientation(TTickOrientation value);
  int TickInterval() const { return FTickInterval; }
  void SetTickInterval(int value);
  int PositionL() const { return FPositionL; }
  // Stored, then kept below PositionU (with a second thumb) or inside Min..Max. OnChange fires
  // even when the clamped value equals the old one.
  void SetPositionL(int value);
  int PositionU() const { return FPositionU; }
  // Stored, then kept at most Max and above PositionL.
  void SetPositionU(int value);
  int SmallChange() const { return FSmallChange; }
  // Takes effect at the next key press or Shift click; nothing visible depends on it, so no
  // repaint is queued.
  void SetSmallChange(int value) { FSmallChange = value; }
  int LargeChange() const { return FLargeChange; }
  void SetLargeChange(int value) { FLargeChange = value; }
  int ThumbSize() const { return FThumbSize; }
  void SetThumbSize(int value);
  TThumbStyle ThumbStyle() const { return FThumbStyle; }
  void SetThumbStyle(TThumbStyle value);
  QColor ThumbColor() const { return FThumbColor; }
  void SetThumbColor(const QColor& value);
  bool SecondThumb() const { return FSecondThumb; }
  void SetSecondThumb(bool value);
  bool DitherThumb() const { return FDitherThumb; }
  void SetDitherThumb(bool value);
  // True from a press on the thumb until the left button is released.
  bool TrackingL() const { return FTrackingL; }
  bool TrackingU() const { return FTrackingU; }

  // Layout read by tests and by user-drawn handlers.
  QRect TrackRect() const { return FTrackRect; }
  // The control's length less ThumbSize, over which the span from Min to Max is spread.
  int UsablePixels() const { return FUsablePixels; }
  int Centering() const { return FCentering; }
  // Half the picture's extent along the track: 5 for the default rectangle of size 20.
  int ThumbHalfSize() const { return FThumbHalfSize; }
  QSize ThumbPictureSize() const { return FThumbBmp.size(); }
  // Where each thumb was last drawn (hit testing); empty before the first drawing.
  QRect ThumbRectL() const { return FThumbRectL; }
  QRect ThumbRectU() const { return FThumbRectU; }
  // The top-left corners the thumbs are drawn at for the current positions.
  QPoint ThumbPlaceL() const;
  QPoint ThumbPlaceU() const;
  const QImage& ThumbPicture() const { return FThumbBmp; }

  // Called from inside the position setters, before the repaint is queued.
  std::function<void(TTrackBar2&)> OnChange;
  std::function<void(TTrackBar2&)> OnPaint;
  // The three drawing handlers are used only with the user-drawn style of their part. They share
  // the control's open painter, so settings they change carry over to what is drawn next.
  TDrawTrackEvent OnDrawTrack;
  TDrawThumbEvent OnDrawThumb;
  TDrawTickEvent OnDrawTick;

  QSize sizeHint() const override { return QSize(500, 50); }

 protected:
  // The constructor calls this and the Make methods too, but from there an override is not
  // reached; it first runs at a later setter or resize.
  virtual void CalcTrackRect();
  virtual void DrawTrack(QPainter& canvas);
  virtual void DoDrawTrack(QPainter& canvas);
  virtual void MakeTickBitmap();
  virtual void DrawTicks(QPainter& canvas);
  virtual void DoDrawTick(QPainter& canvas, int x, int y, int position);
  virtual void MakeThumbBitmap();
  virtual void DrawThumbs(QPainter& canvas);
  virtual void DoDrawThumb(QPainter& canvas, int x, int y);
  virtual void MakeDitherBitmap();
  virtual void DoChange();

  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Returning false makes QWidget pass Tab and Backtab on to keyPressEvent instead of moving the
  // focus here.
  bool focusNextPrevChild(bool) override { return false; }

 private:
  // Divisor of the pixel formulas: 1 instead of 0 when Min and Max are equal.
  int range() const { return FMax - FMin == 0 ? 1 : FMax - FMin; }
  int valueAt(const QPoint& point) const;
  void drawEdges(QPainter& canvas, const QRect& rect, bool raised) const;
  // update() only queues the painting, so several setters in a row can end in one paint event.
  void redraw() { update(); }

  int FMax = 20;
  int FMin = 0;
  QRect FTrackRect;
  int FUsablePixels = 0;
  // Applies until the first resize event, which derives the orientation from the longer side.
  Qt::Orientation FOrientation = Qt::Vertical;
  int FTrackSize = 10;
  TTrackStyle FTrackStyle = TTrackStyle::trLowered;
  QColor FTrackColor = Qt::white;
  int FTickSize = 6;
  TTickStyle FTickStyle = TTickStyle::tiRaisedSquare;
  QColor FTickColor;
  TTickOrientation FTickOrientation = TTickOrientation::toBoth;
  int FTickInterval = 1;
  bool FDitherThumb = true;
  int FSmallChange = 1;
  int FLargeChange = 2;
  // Extent across the track for rectangles, along it for pointers.
  int FThumbSize = 20;
  TThumbStyle FThumbStyle = TThumbStyle::tsRaisedRectangle;
  QColor FThumbColor;
  bool FSecondThumb = false;
  int FCentering = 0;
  int FThumbHalfSize = 0;
  int FPositionL = 0;
  bool FTrackingL = false;
  QRect FThumbRectL;
  // Kept while the second thumb is off, and then has no effect on PositionL.
  int FPositionU = 10;
  bool FTrackingU = false;
  QRect FThumbRectU;
  // Ready-made pictures that painting only copies or tiles, so a Make method must run after a
  // change to a colour or size they show.
  QImage FThumbBmp, FTickBmp, FDitherBmp;
};

}  // namespace brannic
