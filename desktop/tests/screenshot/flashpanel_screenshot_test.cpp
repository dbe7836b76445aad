// The flash datalog panel as drawn on a real X server (run under xvfb-run): both lime thumbs
// on the day slider and the two date edits. The picture is kept as a test artefact
// (BRANNIC_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "core/tarvo.h"
#include "fake_library.h"
#include "ui/flashpanel.h"

namespace brannic {
namespace {

TEST(FlashPanelScreenshot, BothThumbsAndTheDateEdits) {
  test::FakeLibrary lib;
  TUTarvo tarvo(test::FakeLibrary::functions());
  TFlashDatalogPanel panel(tarvo);
  panel.resize(800, 320);
  panel.DayTracker->SetPositionU(3000);
  panel.DayTracker->SetPositionL(1200);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  const QImage shot = panel.grab().toImage();
  QTemporaryDir dir;
  const QString out = qEnvironmentVariable("BRANNIC_SCREENSHOT_DIR", dir.path());
  QDir().mkpath(out);
  EXPECT_TRUE(shot.save(out + QStringLiteral("/flashpanel.png")));

  // Each thumb's middle is lime, in the panel's picture.
  const TTrackBar2& bar = *panel.DayTracker;
  for (const QPoint& place : {bar.ThumbPlaceL(), bar.ThumbPlaceU()}) {
    const QPoint middle = bar.mapTo(&panel, place + QPoint(bar.ThumbPictureSize().width() / 2,
                                                           bar.ThumbPictureSize().height() / 2));
    EXPECT_EQ(shot.pixelColor(middle), QColor(0, 255, 0));
  }
  EXPECT_LT(bar.ThumbPlaceL().x(), bar.ThumbPlaceU().x());
  EXPECT_TRUE(panel.DT_MaskeditStartDate->isVisible());
  EXPECT_TRUE(panel.DT_MaskeditEndDate->isVisible());
  EXPECT_EQ(panel.DT_MaskeditStartDate->text(), PositionToDateText(1200));
  EXPECT_EQ(panel.DT_MaskeditEndDate->text(), PositionToDateText(3000));
  // The edits lie below the slider.
  EXPECT_GT(panel.DT_MaskeditStartDate->y(), bar.geometry().bottom());
}

}  // namespace
}  // namespace brannic
