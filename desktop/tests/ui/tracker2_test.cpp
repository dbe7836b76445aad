/*
 * Checks the track bar with one and two thumbs: its position limits, pixel layout, keyboard and
 * mouse handling, and drawing. Tests set positions through the setters or send Qt events, then
 * compare the positions, the thumb places or a grabbed image. With the second thumb on, the lower
 * thumb stays at least one step below the upper, so the order in which a test sets the two
 * matters. The bar's starting range is 0 to 20.
 */
#include "ui/tracker2.h"

#include <gtest/gtest.h>

#include <QTest>

namespace brannic {
namespace {

// The panel's bar: horizontal 500 x 50, two thumbs.
struct TwoThumbs : ::testing::Test {
  // OnChange is attached last, so the changes made while setting up are not counted.
  TwoThumbs() {
    bar.resize(500, 50);
    bar.show();
    bar.SetSecondThumb(true);
    bar.OnChange = [this](TTrackBar2&) { ++changes; };
  }
  // Turns a thumb's top left corner into its middle, the point to press in order to grab it. For
  // the 10 x 20 picture that adds (5, 10).
  QPoint centre(const QPoint& place) const {
    const QSize s = bar.ThumbPictureSize();
    return place + QPoint(s.width() / 2, s.height() / 2);
  }
  TTrackBar2 bar;
  int changes = 0;
};

// The setter being called gives way, and the other thumb stays put: lower to 15 with the upper at
// 10 ends at 9, upper to 3 with the lower at 5 ends at 6. A limited value still reports exactly
// one change.
TEST_F(TwoThumbs, PositionsNeverCross) {
  struct Case {
    const char* what;
    int lower, upper;  // set before, in this order
    bool setLower;     // which setter the case tries
    int value;
    int expectL, expectU;
  };
  const Case cases[] = {
      {"lower onto the upper", 0, 10, true, 15, 9, 10},
      {"lower equal to upper", 0, 10, true, 10, 9, 10},
      {"upper below the lower", 5, 10, false, 3, 5, 6},
      {"upper above Max", 5, 10, false, 25, 5, 20},
      {"lower below Min", 5, 10, true, -3, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The upper goes first: 10 is above any lower value left by the case before, so it is taken as
    // is and then leaves room for the new lower.
    bar.SetPositionU(c.upper);
    bar.SetPositionL(c.lower);
    changes = 0;
    if (c.setLower)
      bar.SetPositionL(c.value);
    else
      bar.SetPositionU(c.value);
    EXPECT_EQ(bar.PositionL(), c.expectL);
    EXPECT_EQ(bar.PositionU(), c.expectU);
    EXPECT_EQ(changes, 1);
  }
}

TEST(TrackBar, SingleThumbIsClampedToTheRangeOnly) {
  TTrackBar2 bar;
  bar.SetPositionL(15);  // above PositionU (10) but no second thumb
  EXPECT_EQ(bar.PositionL(), 15);
  bar.SetPositionL(30);
  EXPECT_EQ(bar.PositionL(), 20);
}

// A narrower range moves the thumbs left outside it: the upper from 80 to the new maximum 50, the
// lower from 3 to the new minimum 7.
TEST_F(TwoThumbs, LoweringMaxPullsTheUpperThumbDown) {
  bar.SetMax(100);
  bar.SetPositionU(80);
  bar.SetMax(50);
  EXPECT_EQ(bar.PositionU(), 50);
  bar.SetMin(0);
  bar.SetPositionL(3);
  bar.SetMin(7);
  EXPECT_EQ(bar.PositionL(), 7);
}

TEST_F(TwoThumbs, LayoutOfAHorizontalBar) {
  EXPECT_EQ(bar.Orientation(), Qt::Horizontal);  // follows the shape
  EXPECT_EQ(bar.UsablePixels(), 480);
  EXPECT_EQ(bar.ThumbHalfSize(), 5);
  EXPECT_EQ(bar.ThumbPictureSize(), QSize(10, 20));
  // Track 480 long, centred: c = (500 - 480) / 2 - 5.
  EXPECT_EQ(bar.Centering(), 5);
  EXPECT_EQ(bar.TrackRect().left(), 10);
  EXPECT_EQ(bar.TrackRect().right(), 490);
  EXPECT_EQ(bar.TrackRect().top(), 20);
  // Raised first, because the upper thumb starts at 10 and would hold the lower at 9.
  bar.SetPositionU(20);
  bar.SetPositionL(10);
  // Position 10 of 20 is 10 * 480 / 20 = 240 pixels along the track; 15 is (50 - 20) / 2, which
  // centres the picture vertically.
  EXPECT_EQ(bar.ThumbPlaceL(), QPoint(240 + bar.Centering(), 15));
  // The thumb's middle is the bar's middle.
  EXPECT_EQ(centre(bar.ThumbPlaceL()).x(), 250);
}

// Widget y grows downwards, so the maximum has the smaller y, and the two ends lie the full 480
// usable pixels apart.
TEST(TrackBar, VerticalBarHasMaxAtTheTop) {
  TTrackBar2 bar;
  bar.resize(50, 500);
  bar.show();
  EXPECT_EQ(bar.Orientation(), Qt::Vertical);
  bar.SetPositionL(20);
  const int top = bar.ThumbPlaceL().y();
  bar.SetPositionL(0);
  EXPECT_LT(top, bar.ThumbPlaceL().y());
  EXPECT_EQ(bar.ThumbPlaceL().y() - top, 480);
}

// Each case starts from 5 and 12. Arrows move by one and the page keys by two; Up counts as Right
// and Down as Left, and Shift selects the upper thumb.
TEST_F(TwoThumbs, ArrowKeysMoveLowerThumbAndWithShiftTheUpper) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int expectL, expectU;
  };
  const Case cases[] = {
      {Qt::Key_Right, Qt::NoModifier, 6, 12},    {Qt::Key_Left, Qt::NoModifier, 4, 12},
      {Qt::Key_Up, Qt::NoModifier, 6, 12},       {Qt::Key_Down, Qt::NoModifier, 4, 12},
      {Qt::Key_Right, Qt::ShiftModifier, 5, 13}, {Qt::Key_Left, Qt::ShiftModifier, 5, 11},
      {Qt::Key_PageUp, Qt::NoModifier, 7, 12},   {Qt::Key_PageDown, Qt::ShiftModifier, 5, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " mods " << int(c.mods));
    bar.SetPositionU(12);
    bar.SetPositionL(5);
    QTest::keyClick(&bar, c.key, c.mods);
    EXPECT_EQ(bar.PositionL(), c.expectL);
    EXPECT_EQ(bar.PositionU(), c.expectU);
  }
}

TEST_F(TwoThumbs, DraggingEachThumbStopsNextToTheOther) {
  bar.SetPositionL(5);
  bar.SetPositionU(15);
  // Upper thumb dragged far left.
  QTest::mousePress(&bar, Qt::LeftButton, Qt::NoModifier, centre(bar.ThumbPlaceU()));
  EXPECT_TRUE(bar.TrackingU());
  EXPECT_FALSE(bar.TrackingL());
  // Built by hand so that the event reports the left button as held during the move, which makes
  // it a drag.
  QMouseEvent move(QEvent::MouseMove, QPointF(20, 25), QPointF(20, 25), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&bar, &move);
  EXPECT_EQ(bar.PositionU(), 6);
  QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(20, 25));
  EXPECT_FALSE(bar.TrackingU());

  // Moved back to give the lower thumb room; it then stops at 15 - 1 = 14.
  bar.SetPositionU(15);
  QTest::mousePress(&bar, Qt::LeftButton, Qt::NoModifier, centre(bar.ThumbPlaceL()));
  EXPECT_TRUE(bar.TrackingL());
  QMouseEvent far(QEvent::MouseMove, QPointF(495, 25), QPointF(495, 25), Qt::NoButton,
                  Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&bar, &far);
  EXPECT_EQ(bar.PositionL(), 14);
  QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(495, 25));
}

TEST_F(TwoThumbs, PressBesideAThumbJumpsOrStepsWithShift) {
  bar.SetPositionL(2);
  bar.SetPositionU(18);
  // Left of the midpoint: the lower thumb jumps to the place, (x - h) * 20 / 480.
  QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(149, 25));
  // With h = 5 this is (149 - 5) * 20 / 480 = 6.
  EXPECT_EQ(bar.PositionL(), 6);
  EXPECT_EQ(bar.PositionU(), 18);
  // Right of it, with Shift: the upper thumb one step towards the press.
  QTest::mouseClick(&bar, Qt::LeftButton, Qt::ShiftModifier, QPoint(300, 25));
  // The thumbs are now at 6 and 18, so their midpoint is position 12, near x = 298, and 300 lies
  // just right of it.
  EXPECT_EQ(bar.PositionU(), 17);
  EXPECT_EQ(bar.PositionL(), 6);
  // The right button does nothing.
  QTest::mouseClick(&bar, Qt::RightButton, Qt::NoModifier, QPoint(20, 25));
  EXPECT_EQ(bar.PositionL(), 6);
}

TEST_F(TwoThumbs, DrawsBothThumbsInTheirColourAndTheLineTicks) {
  // The range is widened first, then the upper thumb set before the lower; in another order 3000
  // or 1000 would be cut back by the old limits.
  bar.SetMax(6608);
  bar.SetPositionU(3000);
  bar.SetPositionL(1000);
  bar.SetTickStyle(TTickStyle::tiLine);
  bar.SetTickInterval(1000);
  bar.SetThumbColor(QColor(0, 255, 0));
  EXPECT_EQ(bar.TickColor(), QColor(Qt::black));
  const QImage shot = bar.grab().toImage();
  for (const QRect& r : {QRect(bar.ThumbPlaceL(), bar.ThumbPictureSize()),
                         QRect(bar.ThumbPlaceU(), bar.ThumbPictureSize())}) {
    EXPECT_EQ(shot.pixelColor(r.center()), QColor(0, 255, 0));
  }
  EXPECT_EQ(bar.ThumbRectU(), QRect(bar.ThumbPlaceU(), bar.ThumbPictureSize()));
  // A line tick at value 0 on the top side, 2 pixels from the edge.
  const int x0 = bar.ThumbHalfSize() + bar.Centering();
  EXPECT_EQ(shot.pixelColor(x0, 3), QColor(Qt::black));
}

// The checks compare against the picture's own width, so they hold whatever size the pointer
// picture has.
TEST(TrackBar, PointerThumbTakesThePictureSize) {
  TTrackBar2 bar;
  bar.resize(500, 50);
  bar.show();
  bar.SetThumbStyle(TThumbStyle::tsMediumPointer);
  EXPECT_EQ(bar.ThumbSize(), bar.ThumbPictureSize().width());
  EXPECT_EQ(bar.ThumbHalfSize(), bar.ThumbSize() / 2);
  EXPECT_EQ(bar.UsablePixels(), 500 - bar.ThumbSize());
}

}  // namespace
}  // namespace brannic
