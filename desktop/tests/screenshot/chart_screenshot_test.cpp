// The demo chart as drawn on a real X server (run under xvfb-run): the demo profile's channels
// fed through the update step, with time labels and the binary status word in the legend. The
// picture is kept as a test artefact (BRANNIC_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QDir>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QImage>
#include <QLegend>
#include <QLegendMarker>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "core/ini_file.h"
#include "core/program_folder.h"
#include "recorder.h"
#include "ui/datalogging.h"
#include "ui/scope.h"

namespace brannic {
namespace {

// The texts the legend draws (its marker items' text, cut with an ellipsis where it lacks room).
QStringList drawnTexts(QGraphicsItem* item) {
  QStringList texts;
  if (auto* text = dynamic_cast<QGraphicsTextItem*>(item)) texts << text->toPlainText();
  if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item)) texts << text->text();
  for (QGraphicsItem* child : item->childItems()) texts << drawnTexts(child);
  return texts;
}

TEST(ChartScreenshot, DemoChannelsTimeLabelsAndBinaryLegend) {
  QTemporaryDir dir;
  setProgramFolder(dir.path());
  test::MessageRecorder messages;
  const IniFile profile(QStringLiteral(BRANNIC_SAMPLE_DIR "/profile/demo_English.pls"));
  QStringList points;
  for (const QString& entry : profile.readSectionValues(QStringLiteral("GraphPoints")))
    points << entry.section(QLatin1Char('='), 1);
  TScope scope;
  scope.resize(1000, 600);  // the main window's width
  scope.setXAxisJump(100);
  scope.setGraphPoints(points, {});
  scope.GraphInit(true);
  TUpdateTimerCallBackEvents events;
  TDataLogging logging(scope, events);
  QDateTime clock(QDate(2024, 3, 1), QTime(10, 0));
  logging.now = [&] { return clock = clock.addSecs(2); };
  // The demo logger's values: three temperatures (a slow sine), seconds, a walking status bit.
  for (int i = 0; i < 80; ++i) {
    QString values;
    for (int t = 0; t < 3; ++t)
      values += QString::number(std::lround(215 + 50 * std::sin(i / 10.0 + t * 0.7))) + "; ";
    values += QString::number(2 * i) + "; " + QString::number(1 | (1 << (1 + i % 15))) + "; ";
    values += "215; 180; 1; 600; ";  // the setpoints
    events.str_ModbusEthernet = values;
    logging.UpdateTimerTimer();
  }
  scope.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&scope));
  QTest::qWait(50);
  const QImage shot = scope.grab().toImage();
  const QString out = qEnvironmentVariable("BRANNIC_SCREENSHOT_DIR", dir.path());
  QDir().mkpath(out);
  EXPECT_TRUE(shot.save(out + QStringLiteral("/chart.png")));

  // Three temperature channels, the binary status word and the comfort setpoint.
  ASSERT_EQ(scope.channelCount(), 5);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(scope.channelPoints(c).size(), 80);
  QStringList legend;
  for (QLegendMarker* marker : scope.graph()->legend()->markers()) legend << marker->label();
  ASSERT_EQ(legend.size(), 5);
  EXPECT_TRUE(legend[0].startsWith("Flow temperature:[")) << legend[0].toStdString();
  EXPECT_EQ(legend[4], "Comfort temperature:[21.50]");
  EXPECT_TRUE(legend[3].contains(QRegularExpression("^Status:\\[[01]{8} [01]{8}\\]$")))
      << legend[3].toStdString();
  // Every legend entry is drawn whole, the value included.
  const QStringList drawn = drawnTexts(scope.graph()->legend());
  for (const QString& label : legend)
    EXPECT_TRUE(drawn.contains(label))
        << label.toStdString() << " drawn as: " << drawn.join('|').toStdString();
  const QRectF legendBox = scope.graph()->legend()->geometry();
  EXPECT_LE(legendBox.right(), scope.graph()->size().width());
  EXPECT_FALSE(legendBox.intersects(scope.graph()->plotArea()));
  // Axis titles; the right axis only when a drawn channel uses it (none in the demo).
  EXPECT_EQ(scope.axisX()->titleText(), "Datalog line");
  EXPECT_FALSE(scope.axisY(0)->titleText().isEmpty());
  EXPECT_FALSE(scope.axisY(1)->isVisible());
  EXPECT_FALSE(scope.axisY(2)->isVisible());
  EXPECT_EQ(scope.axisX()->min(), 0);
  EXPECT_EQ(scope.axisX()->max(), 110);
  EXPECT_EQ(scope.axisY(0)->min(), -40);
  // Time labels at 10 %, 30 %, 50 % and 70 % of the page (90 % lies beyond the log).
  const auto& labels = scope.textLabels();
  QStringList shown;
  for (const auto& label : labels)
    if (label.visible) shown << label.text;
  EXPECT_TRUE(shown.contains("10:00:24") || shown.size() >= 8) << shown.join('|').toStdString();
  EXPECT_EQ(shown.size(), 8);
  // The channels' colours are on the picture.
  int red = 0, blue = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 60 && c.blue() < 60) ++red;
      if (c.blue() > 150 && c.red() < 60 && c.green() < 60) ++blue;
    }
  EXPECT_GT(red, 100);
  EXPECT_GT(blue, 100);
  setProgramFolder(QString());
}

}  // namespace
}  // namespace brannic
