/*
 * Checks the lamp widget TALed through its state queries and its two pictures, lit and dark,
 * without reading the screen. ChangeValue switches the lamp, ChangeBlink chooses between steady
 * and blinking, and ColorTemp is true while the dark colour shows. The tests cover blinking, the
 * rebuilding of pictures after a colour change, the lens shape and the size of each tested style.
 */
#include "ui/aled.h"

#include <gtest/gtest.h>

#include <QTest>

namespace brannic {
namespace {

QColor centre(const QImage& image) {
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

TEST(Led, SteadyThenBlinkingFromLit) {
  TALed led;
  EXPECT_TRUE(led.ColorTemp());  // dark after creation
  // Blinking is on by default, as the next test shows, so it must be turned off first to get a
  // steady light.
  led.ChangeBlink(false);
  led.ChangeValue(true);
  EXPECT_FALSE(led.ColorTemp());
  EXPECT_FALSE(led.blinking());
  led.SetInterval(20);
  led.ChangeBlink(true);
  EXPECT_TRUE(led.blinking());
  EXPECT_FALSE(led.ColorTemp());  // starts lit
  int ticks = 0;
  led.OnTimer = [&] { ++ticks; };
  // qWaitFor runs the event loop, without which the timer would not fire. Two ticks are due after
  // about 40 ms; the 5000 is only the limit.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 2; }, 5000));
  led.ChangeValue(false);
  EXPECT_FALSE(led.blinking());
  EXPECT_TRUE(led.ColorTemp());
}

TEST(Led, ColourChangeWhileBlinkingRebuildsAndKeepsBlinking) {
  TALed led;
  led.ChangeValue(true);
  ASSERT_TRUE(led.blinking());
  const int builds = led.pictureBuilds();
  led.SetTrueColor(Qt::red);
  EXPECT_EQ(led.pictureBuilds(), builds + 1);
  EXPECT_TRUE(led.blinking());
  EXPECT_EQ(centre(led.litPicture()), QColor(Qt::red));
  EXPECT_EQ(centre(led.darkPicture()), QColor(192, 192, 192));
  led.SetTrueColor(Qt::red);  // unchanged: nothing rebuilt
  EXPECT_EQ(led.pictureBuilds(), builds + 1);
}

// Every style reads as a lamp: the colour in a round lens's middle, never in the corners of the
// control (a square filled to its corners looks like an unticked check box).
TEST(Led, EveryStyleIsARoundLens) {
  TALed led;
  led.SetTrueColor(QColor(0, 255, 0));
  for (TLEDStyle style :
       {TLEDStyle::LEDSmall, TLEDStyle::LEDLarge, TLEDStyle::LEDSqSmall, TLEDStyle::LEDSqLarge}) {
    SCOPED_TRACE(static_cast<int>(style));
    led.ChangeStyle(style);
    const QImage& lit = led.litPicture();
    EXPECT_EQ(centre(lit), QColor(0, 255, 0));
    // The probes sit two pixels inside each corner: for a 16 x 16 picture w is 15, so they are at
    // 2 and 13.
    const int w = lit.width() - 1, h = lit.height() - 1;
    for (const QPoint corner :
         {QPoint(2, 2), QPoint(w - 2, 2), QPoint(2, h - 2), QPoint(w - 2, h - 2)}) {
      const QColor c = lit.pixelColor(corner);
      // A transparent pixel passes whatever its colour, and so does the dark grey, whose green is
      // 192. Only visible strong green fails.
      EXPECT_FALSE(c.alpha() > 0 && c.green() > 200) << corner.x() << "," << corner.y();
    }
  }
}

TEST(Led, StyleSetsTheSize) {
  TALed led;
  EXPECT_EQ(led.size(), QSize(16, 16));
  const std::pair<TLEDStyle, QSize> cases[] = {{TLEDStyle::LEDVertical, {14, 22}},
                                               {TLEDStyle::LEDHorizontal, {22, 14}},
                                               {TLEDStyle::LEDLarge, {22, 22}},
                                               {TLEDStyle::LEDSqSmall, {16, 16}}};
  for (const auto& [style, size] : cases) {
    led.ChangeStyle(style);
    EXPECT_EQ(led.size(), size);
    EXPECT_EQ(led.litPicture().size(), size);
  }
}

}  // namespace
}  // namespace brannic
