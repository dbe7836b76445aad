// The scope widget, data logging and the imports, offscreen: the widget fed lines directly and
// through the update step, files through the dialog seam.
#include "ui/scope.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QImage>
#include <QLegend>
#include <QLegendMarker>
#include <QPainter>
#include <QTemporaryDir>
#include <deque>

#include "core/ini_file.h"
#include "core/program_folder.h"
#include "core/sd_card.h"
#include "core/vexhal.h"
#include "file_chooser.h"
#include "recorder.h"
#include "ui/datalogging.h"
#include "ui/datalogimport.h"

namespace brannic {
namespace {

// Answers the file dialogs from a queue and records what they asked.
QStringList readLines(const QString& path) {
  QStringList lines;
  EXPECT_TRUE(ReadTextFileLines(path, lines)) << path.toStdString();
  return lines;
}

// Channels: T1 on axis 1 (column 3, tenths), a binary status word (column 4) and T2 on axis 2.
const QStringList kPoints = {
    "T1;1;red;3;0;1;0;;;;;;1",
    "Hidden;1;red;3;0;0;0;;;;;;0",
    "Status;3;#00ff00;4;0;0;100;alarm,door,fan,pump;;;;;1",
    "T2;2;255;5;0;0;0;;;;;;1",
};

struct ScopeFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    setProgramFolder(dir.path());
    QDir(dir.path()).mkpath("log/userlog");
    scope.setGraphPoints(kPoints, {});
    scope.setEventLog([this](const QString& line) { memo << line; });
    scope.GraphInit(true);
    // The tests index the channels: without them they must fail, not crash.
    ASSERT_EQ(scope.channelCount(), 3);
  }
  void TearDown() override { setProgramFolder(QString()); }
  QString line(int n, int t1, int status, int t2) {
    return QStringLiteral("%1;1-3-2024;10:00:00;%2; %3; %4; ").arg(n).arg(t1).arg(status).arg(t2);
  }
  void addLines(int count) {
    for (int i = 0; i < count; ++i) scope.AddDatalogLineToGraph(line(i, i, 5, 2 * i));
  }

  QTemporaryDir dir;
  test::MessageRecorder messages;
  test::ScriptedFileChooser files;
  TScope scope;
  QStringList memo;
};

TEST_F(ScopeFixture, ChannelsFollowTheDrawnGraphPoints) {
  ASSERT_EQ(scope.channelCount(), 3);
  EXPECT_EQ(scope.graphEnableCount(), 3);
  EXPECT_EQ(scope.channelNames(), QStringList({"T1", "Status", "T2"}));
  EXPECT_EQ(scope.channel(0)->color(), QColor(255, 0, 0));
  EXPECT_EQ(scope.channel(1)->color(), QColor(0, 255, 0));
  EXPECT_EQ(scope.channel(2)->color(), QColor(255, 0, 0));  // 255 in 0x00BBGGRR is red
  EXPECT_EQ(scope.channel(2)->attachedAxes().value(1), scope.axisY(1));
  EXPECT_EQ(scope.channel(1)->attachedAxes().value(1), scope.axisY(2));
  EXPECT_EQ(scope.axisY(0)->min(), -40);
  EXPECT_EQ(scope.axisY(0)->max(), 100);
  EXPECT_EQ(scope.axisY(1)->max(), 4096);
  EXPECT_TRUE(scope.axisY(1)->isVisible());  // T2 is drawn on it
  EXPECT_EQ(scope.axisY(2)->max(), 2);
  EXPECT_EQ(scope.axisX()->max(), 1100);
  EXPECT_TRUE(memo.contains("Clear Graph execute"));
}

TEST_F(ScopeFixture, VisibilityFromAShortListLeavesLaterChannelsVisible) {
  scope.setGraphPoints(kPoints, {"0"});
  scope.GraphInit(true);
  ASSERT_EQ(scope.channelCount(), 3);
  EXPECT_FALSE(scope.channel(0)->isVisible());
  EXPECT_TRUE(scope.channel(1)->isVisible());
  EXPECT_TRUE(scope.channel(2)->isVisible());
  scope.setGraphPoints(kPoints, {"1", "false", "1"});
  scope.GraphInit(true);
  EXPECT_TRUE(scope.channel(0)->isVisible());
  EXPECT_FALSE(scope.channel(1)->isVisible());
}

TEST_F(ScopeFixture, LinesFillTheFirstPageAndNamesShowOneValue) {
  addLines(3);
  EXPECT_EQ(scope.channelPoints(0).size(), 3);
  EXPECT_DOUBLE_EQ(scope.channelPoints(0)[2].y(), 0.2);
  EXPECT_DOUBLE_EQ(scope.channelPoints(2)[2].y(), 4);
  EXPECT_EQ(scope.channel(0)->name(), "T1:[0.20]");
  EXPECT_EQ(scope.channel(1)->name(), "Status:[00000000 00000101]");
  EXPECT_EQ(scope.store().sampleCount(), 3);
  // The legend shows the same texts.
  const auto markers = scope.graph()->legend()->markers();
  ASSERT_EQ(markers.size(), 3);
  EXPECT_EQ(markers[1]->label(), "Status:[00000000 00000101]");
}

TEST_F(ScopeFixture, PagingFollowsTheLastPage) {
  addLines(1100);
  EXPECT_EQ(scope.axisX()->min(), 0);
  EXPECT_EQ(scope.axisX()->max(), 1100);
  EXPECT_FALSE(scope.GraphScroll()->isEnabled());
  // Sample 1101 opens the second page; the bar stood at its end, so the chart follows.
  addLines(2);
  EXPECT_TRUE(scope.GraphScroll()->isEnabled());
  EXPECT_EQ(scope.GraphScroll()->maximum(), 1);
  EXPECT_EQ(scope.GraphScroll()->value(), 1);
  EXPECT_EQ(scope.axisX()->min(), 1000);
  EXPECT_EQ(scope.axisX()->max(), 2100);
  EXPECT_EQ(scope.channelPoints(0).size(), 102);  // lines 1000 .. 1101
  EXPECT_EQ(scope.channelPoints(0)[0].x(), 1000);
  // Looking at the first page, new lines leave the view alone.
  scope.GraphScroll()->setValue(0);
  EXPECT_EQ(scope.axisX()->max(), 1100);
  addLines(1000);
  EXPECT_EQ(scope.axisX()->max(), 1100);
  EXPECT_EQ(scope.GraphScroll()->value(), 0);
  EXPECT_EQ(scope.GraphScroll()->maximum(), 2);
}

TEST_F(ScopeFixture, ZoomDrawsEveryZthLineAndCountsPages) {
  addLines(5000);
  scope.GraphZoomPlusButtonClick();
  EXPECT_EQ(scope.GraphZoomLabel()->text(), "Zoom: 2");
  EXPECT_EQ(scope.GraphScroll()->maximum(), 2);
  EXPECT_EQ(scope.GraphScroll()->value(), 2);
  EXPECT_EQ(scope.axisX()->min(), 4000);
  EXPECT_EQ(scope.axisX()->max(), 6200);
  EXPECT_EQ(scope.channelPoints(0).size(), 500);  // 4000, 4002, ..., 4998
  EXPECT_EQ(scope.channelPoints(0)[1].x(), 4002);
  scope.GraphZoomMinusButtonClick();
  scope.GraphZoomMinusButtonClick();  // never below 1
  EXPECT_EQ(scope.zoomFactor(), 1);
}

TEST_F(ScopeFixture, TimeLabelsStandUnderTheCurves) {
  for (int i = 0; i < 600; ++i) {
    scope.store().GraphDataLabelsTimeText << QStringLiteral("t%1").arg(i);
    scope.store().GraphDataLabelsDateText << QStringLiteral("d%1").arg(i);
    scope.AddDatalogLineToGraph(line(i, 1, 1, 1));
  }
  const auto& labels = scope.textLabels();
  ASSERT_EQ(labels.size(), 12u);
  // Labels 0 and 1 are the scroll read-out; then time and date pairs at 10, 30, 50 % ...
  EXPECT_TRUE(labels[2].visible);
  EXPECT_EQ(labels[2].text, "t110");
  EXPECT_EQ(labels[3].text, "d110");
  EXPECT_EQ(labels[6].text, "t550");
  EXPECT_FALSE(labels[8].visible);  // 770 lies beyond the log
  EXPECT_DOUBLE_EQ(labels[2].y, 0.05);
  EXPECT_DOUBLE_EQ(labels[3].y, 0.02);
  scope.ClearGraphPage();
  for (std::size_t i = 2; i < labels.size(); ++i) EXPECT_FALSE(labels[i].visible);
  EXPECT_EQ(scope.store().sampleCount(), 0);
}

// A graph point whose number fields are not integers is named by file and key, once; its
// channel stays empty while the other channels are drawn and paged as usual.
TEST_F(ScopeFixture, UnconvertibleGraphPointLeavesOnlyItsChannelEmpty) {
  scope.setGraphPoints(
      {"A;1;red;3;0;0;0;;;;;;1", "B;1;red;four;0;0;0;;;;;;1", "C;1;red;5;0;0;0;;;;;;1"}, {},
      "/p/demo.pls", {"P0", "P1", "P2"});
  scope.GraphInit(true);
  scope.AddDatalogLineToGraph(line(0, 1, 2, 3));
  scope.AddDatalogLineToGraph(line(1, 4, 2, 6));
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].first, MessageKind::Error);
  EXPECT_EQ(messages.texts()[0],
            "/p/demo.pls [GraphPoints] P1: 'four' is not a valid integer value");
  EXPECT_EQ(scope.channelPoints(0).size(), 2);
  EXPECT_EQ(scope.channelPoints(1).size(), 0);
  EXPECT_EQ(scope.channelPoints(2).size(), 2);
  EXPECT_DOUBLE_EQ(scope.channelPoints(2)[1].y(), 6);
  EXPECT_EQ(scope.channel(0)->name(), "A:[4.00]");
  EXPECT_EQ(scope.channel(1)->name(), "B");
  EXPECT_EQ(scope.store().sampleCount(), 2);
  scope.UpdateTestData(0);  // a page drawn again from the store
  EXPECT_EQ(scope.channelPoints(1).size(), 0);
  EXPECT_EQ(scope.channelPoints(2).size(), 2);
  EXPECT_THROW(scope.CalculateDatapointValue(1, line(0, 1, 2, 3)), ConversionError);
  EXPECT_DOUBLE_EQ(scope.CalculateDatapointValue(0, line(0, 7, 2, 3)), 7);
  // A file drawn with the same profile: the same channels, no second message.
  scope.ClearGraphPage();
  EXPECT_FALSE(scope.DrawGraphDatafromList({line(0, 9, 2, 8), ";[HeaderStart][HeaderEnd]"}, 0));
  EXPECT_EQ(scope.channelPoints(2).size(), 1);
  EXPECT_EQ(messages.shown.size(), 1u);
}

TEST_F(ScopeFixture, BitViewOfABinaryChannel) {
  addLines(2);
  const QPoint at(100, 100);
  scope.graphLegendChannelsItemClick(1, at);
  EXPECT_EQ(scope.GraphBinaryPopup()->lines(),
            QStringList({"0   alarm", "0   door", "0   fan", "0   pump"}));
  EXPECT_TRUE(scope.GraphBinaryPopup()->isVisible());
  EXPECT_TRUE(memo.contains("Binary value 0000000000000101"));
  scope.GraphBinaryPopup()->hide();
  // Set bits are lime: the names list the most significant bit first.
  scope.graphChannelsClick(1, QPointF(0, 0xA000), at);
  EXPECT_EQ(scope.GraphBinaryPopup()->lines()[0], "1   alarm");
  EXPECT_EQ(scope.GraphBinaryPopup()->binaryview1MeasureItem(), QSize(9 * 6, 4 * 20));
  QImage image(scope.GraphBinaryPopup()->binaryview1MeasureItem(), QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    scope.GraphBinaryPopup()->binaryview1AdvancedDrawItem(painter, image.rect());
  }
  EXPECT_EQ(image.pixelColor(1, 1), QColor(0, 255, 0));
  EXPECT_NE(image.pixelColor(1, 21), QColor(0, 255, 0));
  EXPECT_EQ(image.pixelColor(1, 41), QColor(0, 255, 0));
  // A plain channel opens nothing; the hit label reads bits only over a binary channel.
  scope.GraphBinaryPopup()->hide();
  scope.graphLegendChannelsItemClick(0, at);
  EXPECT_FALSE(scope.GraphBinaryPopup()->isVisible());
  scope.graphOverChannel(1);
  EXPECT_EQ(scope.graphCustomMouseHitLabel(5), "00000000  00000101");
  scope.graphOverChannel(0);
  EXPECT_EQ(scope.graphCustomMouseHitLabel(5), "");
}

TEST_F(ScopeFixture, CursorReadsTheDrawnPoints) {
  addLines(5);
  scope.setCursorVisible(true);
  memo.clear();
  scope.graphCursorsPositionChange(2.7);
  EXPECT_EQ(scope.channel(0)->name(), "T1:[0.20]");
  EXPECT_TRUE(memo.contains("XPoint 2 YPoint 0.20"));
  memo.clear();
  scope.graphCursorsPositionChange(50);  // beyond the points: names unchanged
  EXPECT_EQ(scope.channel(0)->name(), "T1:[0.20]");
  EXPECT_TRUE(memo.isEmpty());
  EXPECT_EQ(scope.ChannelValueAt(0, 99), -1);
}

// The curve item draws what the chart's own line series would draw with the same points: the
// same pixels, with the clipping at the plot area's edges and curves along them, after a line
// added to curves already drawn (the item maps only the new point), with a hidden channel, on a
// zoomed axis that the curves leave and re-enter, and after a refill of the page that keeps its
// length and its last point but changes the lines before it.
TEST_F(ScopeFixture, CurvesDrawWhatTheSeriesWould) {
  scope.resize(900, 500);
  auto render = [&] {
    QImage image(scope.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    scope.render(&painter);
    return image;
  };
  auto expectAsTheSeries = [&] {
    const QImage ours = render();
    scope.curveItem()->setVisible(false);
    const QImage nothing = render();
    for (int c = 0; c < scope.channelCount(); ++c)
      scope.channel(c)->replace(scope.channelPoints(c));
    const QImage series = render();
    for (int c = 0; c < scope.channelCount(); ++c) scope.channel(c)->clear();
    scope.curveItem()->setVisible(true);
    EXPECT_TRUE(ours == series);
    EXPECT_FALSE(ours == nothing);
  };
  // T1 runs along the bottom and the top edge of its axis (-40 and 100) for a while.
  auto t1 = [](int i) { return i / 20 == 5 ? -400 : i / 20 == 7 ? 1000 : (i * 37) % 2000 - 600; };
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      scope.AddDatalogLineToGraph(line(i, t1(i), (i * 7) % 3, (i * 53) % 5000));
  };
  add(0, 299);
  render();  // the curves as the screen showed them before the next line
  add(299, 300);
  {
    SCOPED_TRACE("a line added to drawn curves");
    expectAsTheSeries();
  }
  scope.channel(1)->setVisible(false);
  {
    SCOPED_TRACE("status hidden");
    expectAsTheSeries();
  }
  scope.channel(1)->setVisible(true);
  scope.axisY(0)->setRange(0, 20);
  {
    SCOPED_TRACE("axis 1 zoomed in");
    expectAsTheSeries();
  }
  for (auto& values : scope.store().DataLogDataValues)
    for (std::size_t i = 0; i + 1 < values.size(); ++i) values[i] = -values[i];
  scope.UpdateTestData(0);
  {
    SCOPED_TRACE("page refilled, same length and last point");
    expectAsTheSeries();
  }
}

// A position on a drawn curve is on the curve item, one beside it is not; hovering the binary
// channel's curve makes the hit label show bits.
TEST_F(ScopeFixture, CurvesAreHitWhereTheyAreDrawn) {
  scope.resize(900, 500);
  scope.setXAxisJump(10);  // X from 0 to 11
  scope.GraphInit(false);
  for (int i = 0; i < 10; ++i) scope.AddDatalogLineToGraph(line(i, 100, i % 2, 2000));
  QImage image(scope.size(), QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  scope.render(&painter);  // lays the chart out
  QGraphicsItem* curves = scope.curveItem();
  auto at = [&](int channel, QPointF data) {
    return curves->mapFromParent(scope.graph()->mapToPosition(data, scope.channel(channel)));
  };
  EXPECT_TRUE(curves->contains(at(0, {4.5, 10})));   // T1 stands at 10
  EXPECT_FALSE(curves->contains(at(0, {4.5, 80})));  // nothing there
  EXPECT_TRUE(curves->contains(at(1, {4, 0})));      // the status word's curve
  scope.channel(0)->setVisible(false);
  EXPECT_FALSE(curves->contains(at(0, {4.5, 10})));  // a hidden channel is not hit

  scope.channel(2)->setVisible(false);
  EXPECT_TRUE(scope.graphCustomMouseHitLabel(5).isEmpty());
  QGraphicsSceneHoverEvent hover(QEvent::GraphicsSceneHoverEnter);
  hover.setPos(at(1, {4, 0}));
  hover.setScenePos(curves->mapToScene(hover.pos()));
  ASSERT_NE(curves->scene(), nullptr);
  curves->scene()->sendEvent(curves, &hover);
  EXPECT_EQ(scope.graphCustomMouseHitLabel(5), "00000000  00000101");
}

// ---------------------------------------------------------------------------------------------
// Data logging through the update step.

struct LoggingFixture : ScopeFixture {
  void SetUp() override {
    ScopeFixture::SetUp();
    logging.EventLog = [this](const QString& l) { memo << l; };
    logging.deviceStartLog = [this] { ++starts; };
    logging.deviceStopLog = [this] { ++stops; };
    logging.readListLines = [] { return QStringList{"0;4;120;3;", "0;3;10;4;"}; };
    logging.profilePath = [] { return QStringLiteral("/p/demo.pls"); };
    logging.now = [this] { return clock = clock.addSecs(1); };
    logging.TrafficButton = &button;
    logging.UpdateTimerCallBackEvents.DatalogCount = 3;
  }
  void cycle(const QString& values) {
    logging.UpdateTimerCallBackEvents.str_ModbusEthernet = values;
    logging.UpdateTimerTimer();
  }
  QStringList partialFiles() {
    return QDir(dir.filePath("log/userlog")).entryList({"*partial.csv"}, QDir::Files, QDir::Name);
  }

  TUpdateTimerCallBackEvents events;
  TDataLogging logging{scope, events};
  QPushButton button;
  QDateTime clock{QDate(2024, 3, 1), QTime(10, 0)};
  int starts = 0, stops = 0;
};

TEST_F(LoggingFixture, CycleValuesBecomeALine) {
  ASSERT_EQ(logging.StartLog(false, true), 0);
  EXPECT_TRUE(logging.DatalogOn);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(button.text(), logging.TrafficButtonON);
  cycle("12; 34; ");
  cycle("x; 5; 6; ");  // not a number: stored as 0, the step goes on
  EXPECT_EQ(scope.store().DatalogCount, 2u);
  EXPECT_EQ(scope.store().DataLogRawData.size(), 4u);
  EXPECT_EQ(scope.store().raw(0, 0), 12);
  EXPECT_EQ(scope.store().raw(1, 0), 34);
  EXPECT_EQ(scope.store().raw(2, 0), 0);
  EXPECT_EQ(scope.store().raw(0, 1), 0);
  EXPECT_DOUBLE_EQ(scope.store().DataLogDataValues[0][0], 1.2);
  // An empty cycle only counts.
  cycle("");
  EXPECT_EQ(scope.store().DatalogCount, 3u);
  EXPECT_EQ(scope.store().sampleCount(), 2);
}

TEST_F(LoggingFixture, PartialFilesEveryDatalogCountCycles) {
  ASSERT_EQ(logging.StartLog(false, true), 0);
  for (int i = 0; i < 10; ++i) cycle(QStringLiteral("%1; 1; 2; ").arg(i));
  const QStringList partial = partialFiles();
  ASSERT_EQ(partial.size(), 3);
  const int expectedLines[] = {3, 6, 9};
  for (int f = 0; f < 3; ++f) {
    const QString path = dir.filePath("log/userlog/" + partial[f]);
    const QByteArray bytes = [&] {
      QFile file(path);
      return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_TRUE(bytes.endsWith(";[HeaderStart]0;4;120;3;0;3;10;4;/p/demo.pls[HeaderEnd]\r\n"));
    EXPECT_EQ(bytes.count("\r\n"), expectedLines[f] + 1);
    const QStringList lines = readLines(path);
    EXPECT_TRUE(lines[0].startsWith("1;")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(";0;1;2;0;")) << lines[0].toStdString();
  }
}

TEST_F(LoggingFixture, NoToClearingContinuesTheNumbering) {
  ASSERT_EQ(logging.StartLog(false, true), 0);
  cycle("1; ");
  cycle("2; ");
  logging.StopLog();
  EXPECT_FALSE(logging.DatalogOn);
  EXPECT_EQ(button.text(), logging.TrafficButtonOFF);
  messages.confirmAnswer = false;
  logging.TrafficButtonClick();  // start with the question
  EXPECT_EQ(messages.questions, QStringList{logging.MessageClearGraphData});
  EXPECT_FALSE(scope.cursorVisible());
  cycle("3; ");
  EXPECT_EQ(scope.store().DatalogCount, 3u);
  EXPECT_EQ(scope.store().raw(0, 2), 3);
  // Yes clears (and first saves the log so far).
  logging.TrafficButtonClick();
  EXPECT_TRUE(scope.cursorVisible());
  messages.confirmAnswer = true;
  logging.TrafficButtonClick();
  EXPECT_EQ(scope.store().DatalogCount, 0u);
  EXPECT_EQ(partialFiles().size(), 1);
}

TEST_F(LoggingFixture, UnwritablePartialSaveShowsOneErrorAndLoggingGoesOn) {
  QDir(dir.filePath("log/userlog")).removeRecursively();
  QFile blocker(dir.filePath("log/userlog"));  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  ASSERT_EQ(logging.StartLog(false, true), 0);
  for (int i = 0; i < 7; ++i) cycle(QStringLiteral("%1; ").arg(i));
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].first, MessageKind::Error);
  EXPECT_EQ(scope.store().DatalogCount, 7u);
  EXPECT_EQ(scope.store().raw(0, 6), 6);
  EXPECT_TRUE(logging.DatalogOn);
}

TEST_F(LoggingFixture, StartWithoutProfileOrDevice) {
  bool selectionOpened = false;
  logging.profileLoaded = [] { return false; };
  logging.onNoProfile = [&] { selectionOpened = true; };
  EXPECT_NE(logging.StartLog(true, true), 0);
  EXPECT_TRUE(messages.texts().contains("Profile NOT loaded..."));
  EXPECT_TRUE(selectionOpened);
  EXPECT_FALSE(logging.DatalogOn);
  logging.profileLoaded = [] { return true; };
  logging.deviceEnabled = [] { return true; };
  logging.deviceInit = [] { return -1; };
  button.setText("unchanged");
  EXPECT_NE(logging.StartLog(false, true), 0);
  EXPECT_EQ(button.text(), "unchanged");
  EXPECT_EQ(starts, 0);
}

TEST_F(LoggingFixture, UserDatalogNamesAndClosingDatalog) {
  ASSERT_EQ(logging.StartLog(false, true), 0);
  cycle("1; ");
  struct Case {
    QString typed;
    QString written;
  } cases[] = {{"a", "a.csv"}, {"a.csv.bak", "a.csv.bak"}, {"b.CSV", "b.CSV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    files.answers.push_back({dir.filePath(c.typed)});
    logging.SaveUserDatalog1Click();
    const QStringList lines = readLines(dir.filePath(c.written));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith(";[HeaderStart]"));
    EXPECT_TRUE(logging.StringDatalog.isEmpty());
  }
  EXPECT_TRUE(files.asked[0].endsWith("/log/userlog"));
  EXPECT_TRUE(memo.contains("StringDatalog saved and cleared"));
  // Closing: only when log/systemlog exists.
  EXPECT_EQ(logging.SaveClosingDatalog(), "");
  QDir(dir.path()).mkpath("log/systemlog");
  const QString closing = logging.SaveClosingDatalog();
  EXPECT_TRUE(closing.contains("/log/systemlog/datalog"));
  EXPECT_EQ(readLines(closing).size(), 2);
}

TEST_F(LoggingFixture, ExportWritesCommaDecimalsAndRestoresTheSeparator) {
  logging.Exportdatatocsv1Click();
  EXPECT_TRUE(messages.texts().contains("No data in graph buffer"));
  EXPECT_EQ(DecimalSeparator(), QLatin1Char('.'));
  ASSERT_EQ(logging.StartLog(false, true), 0);
  cycle("123; 5; 7; ");
  files.answers.push_back({dir.filePath("export")});
  logging.Exportdatatocsv1Click();
  EXPECT_EQ(DecimalSeparator(), QLatin1Char('.'));
  EXPECT_FALSE(logging.DatalogOn);  // the export stops logging
  const QStringList lines = readLines(dir.filePath("export.csv"));
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith("LogStartDate;"));
  EXPECT_TRUE(lines[0].endsWith(";Profile;/p/demo.pls"));
  EXPECT_EQ(lines[1], "Time;T1:[12.30];Status:[00000000 00000101];T2:[7.00]");
  EXPECT_TRUE(lines[2].endsWith(";12,30;5,00;7,00"));
  EXPECT_TRUE(memo.contains("Saved Visualgraphdata " + dir.filePath("export.csv")));
}

// ---------------------------------------------------------------------------------------------
// Imports.

struct ImportFixture : LoggingFixture {
  void SetUp() override {
    LoggingFixture::SetUp();
    importer.profileLoaded = [this] { return profileLoaded; };
    importer.EventLog = [this](const QString& l) { memo << l; };
    importer.setProfileLoaded = [this](bool on) { profileLoaded = on; };
    importer.openProfile = [this](const QString&) {
      scope.setGraphPoints(kPoints, {});
      profileLoaded = true;
      return true;
    };
  }
  QString write(const QString& name, const QStringList& lines) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(WriteLinesFile(path, lines));
    return path;
  }
  static QStringList sdFile(int hour, const char* marker) {
    QStringList lines;
    for (int k = 0; k < 360; ++k)
      lines << QStringLiteral("000%1;001000;000005;").arg(k % 100, 3, 10, QLatin1Char('0'));
    lines << QStringLiteral("2024;3;1;%1;5;").arg(hour) << marker;
    return lines;
  }
  TDatalogImport importer{scope, logging};
  bool profileLoaded = true;
};

TEST_F(ImportFixture, DatalogFilesDrawnWithOneHeader) {
  const QString header = ";[HeaderStart]0;4;120;3;/p/demo.pls[HeaderEnd]";
  const QString a =
      write("a.csv", {"1;1-3-2024;10:00:00;100;5;7;", "2;1-3-2024;10:00:01;110;5;7;"});
  const QString b = write("b.csv", {"1;1-3-2024;10:00:02;120;5;7;"});
  const QString c = write("c.csv", {"1;1-3-2024;10:00:03;130;5;7;", header});
  files.answers.push_back({a, b, c});
  importer.OpenDatalogFiles();
  EXPECT_EQ(importer.CurrentFileImportHeaders, QStringList{header});
  EXPECT_TRUE(scope.datalogFileOpen());
  EXPECT_EQ(scope.store().sampleCount(), 4);
  EXPECT_EQ(scope.channelPoints(0).size(), 4);
  EXPECT_DOUBLE_EQ(scope.channelPoints(0)[3].y(), 13);
  EXPECT_EQ(scope.store().GraphDataLabelsTimeText.back(), "10:00:03");
  EXPECT_EQ(scope.currentLogStartDate(), "1-3-2024");
  EXPECT_EQ(scope.datalogLastLine(), "1;1-3-2024;10:00:03;130;5;7;");
  EXPECT_TRUE(files.asked[0].endsWith("/log/userlog"));
  // Files without any header: the log on the chart stays.
  files.answers.push_back({a, b});
  importer.OpenDatalogFiles();
  EXPECT_TRUE(messages.texts().contains("File is not a valid datalog file"));
  EXPECT_EQ(scope.channelPoints(0).size(), 4);
  EXPECT_TRUE(scope.datalogFileOpen());
}

// A running log is never lost to an import: an invalid selection leaves it running untouched;
// a valid one first writes it, whole, to a partial datalog file.
TEST_F(ImportFixture, OpeningFilesKeepsTheRunningLog) {
  ASSERT_EQ(logging.StartLog(false, true), 0);
  logging.UpdateTimerCallBackEvents.DatalogCount = 1000;  // no partial file of its own
  for (int i = 0; i < 40; ++i) cycle(QStringLiteral("%1; 5; 7; ").arg(100 + i));
  const QString invalid = write("invalid.csv", {"1;1-3-2024;10:00:00;100;5;7;"});
  files.answers.push_back({invalid});
  importer.OpenDatalogFiles();
  EXPECT_TRUE(messages.texts().contains("File is not a valid datalog file"));
  EXPECT_TRUE(logging.DatalogOn);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(scope.store().DatalogCount, 40u);
  EXPECT_EQ(scope.channelPoints(0).size(), 40);
  EXPECT_TRUE(partialFiles().isEmpty());
  cycle("140; 5; 7; ");  // logging goes on

  const QString valid = write("valid.csv", {"1;1-3-2024;09:00:00;7;5;7;",
                                            ";[HeaderStart]0;4;120;3;/p/demo.pls[HeaderEnd]"});
  files.answers.push_back({valid});
  importer.OpenDatalogFiles();
  EXPECT_FALSE(logging.DatalogOn);
  EXPECT_EQ(scope.store().sampleCount(), 1);
  const QStringList partial = partialFiles();
  ASSERT_EQ(partial.size(), 1);
  const QStringList kept = readLines(dir.filePath("log/userlog/" + partial[0]));
  ASSERT_EQ(kept.size(), 42);  // 41 lines and the header
  EXPECT_TRUE(kept[0].startsWith("1;")) << kept[0].toStdString();
  EXPECT_TRUE(kept[40].endsWith(";140;5;7;0;")) << kept[40].toStdString();
  EXPECT_TRUE(kept[41].startsWith(";[HeaderStart]"));
  EXPECT_TRUE(memo.filter("Datalog saved to ").value(0).endsWith("/log/userlog/" + partial[0]))
      << memo.join('|').toStdString();
}

TEST_F(ImportFixture, ALogThatCannotBeKeptIsNotReplaced) {
  ASSERT_EQ(logging.StartLog(false, true), 0);
  logging.UpdateTimerCallBackEvents.DatalogCount = 1000;
  for (int i = 0; i < 5; ++i) cycle("1; 2; 3; ");
  QDir(dir.filePath("log/userlog")).removeRecursively();
  QFile blocker(dir.filePath("log/userlog"));  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  files.answers.push_back(
      {write("valid.csv", {"1;1-3-2024;09:00:00;7;5;7;", ";[HeaderStart][HeaderEnd]"})});
  importer.OpenDatalogFiles();
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].first, MessageKind::Error);
  EXPECT_TRUE(logging.DatalogOn);
  EXPECT_EQ(scope.store().DatalogCount, 5u);
  EXPECT_FALSE(scope.datalogFileOpen());
}

TEST_F(ImportFixture, DatalogFilesNeedAProfile) {
  profileLoaded = false;
  files.answers.push_back({write("a.csv", {"1;d;t;1;", ";[HeaderStart][HeaderEnd]"})});
  importer.OpenDatalogFiles();
  EXPECT_TRUE(files.asked.isEmpty());
  EXPECT_EQ(scope.store().sampleCount(), 0);
}

TEST_F(ImportFixture, SdCardFilesWithAWrongOneAmongThem) {
  const QString good1 = write("1.DAL", sdFile(10, kSdCardMarkers[0]));
  const QString bad = write("2.DAL", sdFile(11, "Some_other_file"));
  const QString good2 = write("3.DAL", sdFile(12, kSdCardMarkers[1]));
  messages.confirmAnswer = true;
  files.answers.push_back({dir.filePath("x.SDpls")});
  files.answers.push_back({good1, bad, good2});
  importer.OpenSdDatalog();
  EXPECT_EQ(messages.texts().count("SD Card file is not a valid datalog file"), 1);
  EXPECT_EQ(importer.CurrentFileImportHeaders.size(), 2);
  EXPECT_EQ(scope.channelPoints(0).size(), 720);
  EXPECT_DOUBLE_EQ(scope.channelPoints(2)[0].y(), 5);
  EXPECT_DOUBLE_EQ(scope.channelPoints(0)[0].y(), 0);
  EXPECT_FALSE(profileLoaded);                // logging needs a profile again
  EXPECT_EQ(scope.store().sampleCount(), 0);  // the stores stay empty
  // Time labels every 100 lines (fewer lines than a page).
  EXPECT_EQ(scope.textLabels().size(), 12u + 8u);
  EXPECT_EQ(scope.textLabels()[12].text, "04:06:00");
}

TEST_F(ImportFixture, OnlyInvalidSdCardFiles) {
  messages.confirmAnswer = true;
  files.answers.push_back({dir.filePath("x.SDpls")});
  files.answers.push_back({write("2.DAL", sdFile(11, "Some_other_file"))});
  importer.OpenSdDatalog();
  EXPECT_EQ(messages.texts(), QStringList({"SD Card file is not a valid datalog file",
                                           "File is not a valid datalog file"}));
  EXPECT_EQ(scope.channelPoints(0).size(), 0);
}

TEST_F(ImportFixture, LargeSdCardImportThinnedToEveryTenthLine) {
  QStringList selection;
  for (int f = 0; f < 34; ++f)
    selection << write(QStringLiteral("%1.DAL").arg(f), sdFile(10, kSdCardMarkers[0]));
  messages.confirmAnswer = true;
  files.answers.push_back({dir.filePath("x.SDpls")});
  files.answers.push_back(selection);
  importer.OpenSdDatalog();
  EXPECT_TRUE(messages.questions.contains("Datalog size is big proceed with truncated size"));
  EXPECT_EQ(scope.channelPoints(0).size(), 34 * 360 / 10);
  // Line 10 of the first file is the second point (value field 010 -> high 0, low 10... x 0.1).
  EXPECT_DOUBLE_EQ(scope.channelPoints(0)[1].y(), 1.0);
  EXPECT_EQ(scope.axisX()->max(), 34 * 36 + 1000);
}

TEST_F(ImportFixture, CancelledSdCardImport) {
  messages.confirmAnswer = false;
  importer.OpenSdDatalog();
  EXPECT_TRUE(files.asked.isEmpty());
  EXPECT_TRUE(profileLoaded);
}

}  // namespace
}  // namespace brannic

namespace brannic {
namespace {

// The sample files of the demo installation.
TEST_F(ImportFixture, SampleDatalogAndSdCardFiles) {
  const QString sample = QStringLiteral(BRANNIC_SAMPLE_DIR);
  files.answers.push_back({sample + "/log/userlog/sample_part1.csv",
                           sample + "/log/userlog/sample_part2.csv",
                           sample + "/log/userlog/sample_part3.csv"});
  importer.OpenDatalogFiles();
  EXPECT_EQ(importer.CurrentFileImportHeaders.size(), 1);
  EXPECT_EQ(scope.store().sampleCount(), 1800);
  files.answers.push_back({sample + "/log/userlog/sample_datalog.csv"});
  importer.OpenDatalogFiles();
  EXPECT_EQ(scope.store().sampleCount(), 4000);
  EXPECT_EQ(scope.GraphScroll()->maximum(), GraphPageCount(4000, 1, scope.xAxisJump()));

  importer.openProfile = [this](const QString& path) {
    IniFile profile(path);
    QStringList points;
    for (const QString& entry : profile.readSectionValues("GraphPoints"))
      points << entry.section('=', 1);
    scope.setGraphPoints(points, {});
    return !points.isEmpty();
  };
  messages.confirmAnswer = true;
  files.answers.push_back({sample + "/profile/demo_sdcard.SDpls"});
  files.answers.push_back({sample + "/sdcard/SD240301.DAL", sample + "/sdcard/SD240302.DAL"});
  importer.OpenSdDatalog();
  EXPECT_EQ(messages.shown.size(), 0u) << messages.texts().join('|').toStdString();
  ASSERT_EQ(scope.channelCount(), 9);
  EXPECT_EQ(scope.channelPoints(0).size(), 720);
  EXPECT_EQ(scope.channel(8)->name(), "Word 1");
  EXPECT_EQ(scope.textLabels()[12].text, "00:01:00");
}

}  // namespace
}  // namespace brannic

namespace brannic {
namespace {

// Outside files at their edges: one line, a header only, fields missing.
TEST_F(ImportFixture, DatalogFilesAtTheirEdges) {
  struct Case {
    QStringList lines;
    bool valid;
    int drawn;
  } cases[] = {
      {{"1;1-3-2024;10:00:00;100;5;7;"}, false, 0},                 // one line, no header
      {{";[HeaderStart][HeaderEnd]"}, true, 0},                     // a header only
      {{"1;1-3-2024", "2", ";[HeaderStart][HeaderEnd]"}, true, 2},  // fields missing
      {{"", ";[HeaderStart][HeaderEnd]"}, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    messages.shown.clear();
    files.answers.push_back({write(QStringLiteral("edge%1.csv").arg(n++), c.lines)});
    importer.OpenDatalogFiles();
    EXPECT_EQ(messages.texts().contains("File is not a valid datalog file"), !c.valid);
    EXPECT_EQ(scope.store().sampleCount(), c.drawn);
    // A missing value field is drawn as 0 plus the offset.
    for (int i = 0; i < c.drawn; ++i) EXPECT_DOUBLE_EQ(scope.channelPoints(0)[i].y(), 0);
  }
}

}  // namespace
}  // namespace brannic
