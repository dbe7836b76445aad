// The scope widget of the chart page: a Qt Charts chart with one line series per drawn graph
// point of the profile, three Y axes and the X axis in datalog lines, a scroll bar for pages,
// zoom buttons, the channel legend, a value cursor, text labels for times and dates, the bit
// view of binary values and the chart's pop-up menu.
//
// Only the page on screen is held in the channels; the whole log stays in `store()`, so paging
// and zooming refill the channels from memory, one replace per channel. The chart's line series
// carry each channel's name, pen, axes and visibility (its legend entry); the page's points are
// the scope's own and one curve item draws them all (as the series would, segment by segment,
// clipped to the plot area) and keeps the segments it mapped, so a new line costs one point and
// one segment per channel and a repaint instead of the series recomputing its whole outline.
#pragma once

#include <QChart>
#include <QChartView>
#include <QGraphicsLineItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QToolBar>
#include <QValueAxis>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "core/datalog.h"
#include "core/graph_math.h"

namespace brannic {

// The owner-drawn pop-up of the bit view: one 20-pixel row per line, lime behind lines that
// start with '1'.
class TBinaryPopup : public QWidget {
 public:
  explicit TBinaryPopup(QWidget* parent = nullptr);
  void setLines(const QStringList& lines);
  const QStringList& lines() const { return lines_; }
  // (longest line x 6) wide, (lines x 20) high.
  QSize binaryview1MeasureItem() const;
  void binaryview1AdvancedDrawItem(QPainter& painter, const QRect& rect) const;
  QSize sizeHint() const override { return binaryview1MeasureItem(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QStringList lines_;
};

class TScope;
class TScopeCurves;

// The chart view with the mouse hooks the scope needs (cursor, hit label, pop-up menu).
class TScopeView : public QChartView {
 public:
  TScopeView(QChart* chart, TScope& scope);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  TScope& scope_;
  bool draggingCursor_ = false;
};

class TScope : public QWidget {
 public:
  // A text label on the chart, placed in data coordinates (X axis, Y axis 3).
  struct TextLabel {
    QGraphicsSimpleTextItem* item = nullptr;
    double x = 0;
    double y = 0;
    bool visible = false;
    QString text;
  };

  // One drawn graph point: its line series, its converted graph point (empty when fields 3 to 6
  // are no integers, with the message in `error`) and whether its value is a bit field.
  struct Channel {
    QLineSeries* series = nullptr;
    QValueAxis* axisY = nullptr;  // the Y axis the series is attached to
    QList<QPointF> points;        // the drawn points of the page, in X order
    std::optional<GraphPoint> point;
    QString error;
    bool binary = false;
  };

  explicit TScope(QWidget* parent = nullptr);
  ~TScope() override;

  // Takes the window's scroll bar, zoom buttons, zoom label and progress bar in place of the
  // scope's own (which are deleted); `progress` may be null.
  void adoptControls(QScrollBar* scroll, QPushButton* minus, QPushButton* plus, QLabel* zoomLabel,
                     QProgressBar* progress);

  // The profile's graph points (section GraphPoints, in order) and channel visibility (section
  // VisibleGraph, by channel). Read by GraphInit (true).
  // `file` and `keys` (the entries' keys, in order) only name a graph point in messages.
  void setGraphPoints(const QStringList& graphValues, const QStringList& visibleGraph,
                      const QString& file = QString(), const QStringList& keys = QStringList());
  void setXAxisJump(std::uint32_t xAxisJump) { XAxisJump_ = xAxisJump == 0 ? 1 : xAxisJump; }
  std::uint32_t xAxisJump() const { return XAxisJump_; }
  int zoomFactor() const { return GraphZoomFactor_; }
  // The number of drawn graph points of the profile set last.
  int graphEnableCount() const { return GraphEnableCount_; }

  // The log (the main window's update step and the import fill it too).
  DatalogStore& store() { return store_; }
  const DatalogStore& store() const { return store_; }
  // The date the log shown began (a new log's start, an import's first line).
  const QString& currentLogStartDate() const { return CurrentLogStartDate_; }
  void setCurrentLogStartDate(const QString& date) { CurrentLogStartDate_ = date; }
  // The last line a list draw plotted.
  const QString& datalogLastLine() const { return DatalogLastLineSetpoint_; }
  // Set while the chart shows an opened datalog file; each clearing resets it.
  bool datalogFileOpen() const { return DatalogFileOpen_; }
  void setDatalogFileOpen(bool open) { DatalogFileOpen_ = open; }
  bool held() const { return Hold_; }

  // Hooks: the event memo; "Export data to csv".
  void setEventLog(std::function<void(const QString&)> eventLog) {
    EventLog_ = std::move(eventLog);
  }
  void setOnExport(std::function<void()> onExport) { OnExport_ = std::move(onExport); }

  void GraphInit(bool FullInit);
  void ClearGraphPage();
  // The update step's new line: plotted at the next sample index.
  void AddDatalogLineToGraph(const QString& line);
  // Draws every line of `filelist` but the last (its header line). False when a graph point
  // could not be converted (its channel stays empty, the others are drawn).
  bool DrawGraphDatafromList(const QStringList& filelist, int LabelStepSize);
  // Scaled value of drawn graph point `Count` (channel order) in datalog line `s`. Throws
  // ConversionError when the graph point's fields 3 to 6 are not integers.
  double CalculateDatapointValue(int Count, const QString& s) const;
  void UpdateTestData(int page);
  void UpdateGraphScrollBar();
  void PlaceTimeLabels();
  void AdjustNumberOfLabelsToScreen();
  bool IsBinaryChannel(int i);
  void FillBinaryView(int v);
  // The y of point x of `channel` as now drawn; -1 outside.
  double ChannelValueAt(int channel, int x);
  void ShowCursorValues(int x);

  // Handlers.
  void GraphScrollScroll(bool tracking, int position);
  void GraphZoomPlusButtonClick();
  void GraphZoomMinusButtonClick();
  void graphZoomChanged();
  void graphLegendChannelsItemClick(int channel, const QPoint& globalPos);
  void graphChannelsClick(int channel, const QPointF& point, const QPoint& globalPos);
  void graphOverChannel(int channel) { CurrentChannelindex_ = channel; }
  // The text shown for a Y value under the mouse: bits for a binary channel, else empty.
  QString graphCustomMouseHitLabel(double y);
  void graphCursorsPositionChange(double x);
  void graphContextPopup(const QPoint& globalPos);
  void Graphitems1Click();
  void Hold1Click();
  void zoomall1Click();
  void Cleargraph1Click() { ClearGraphPage(); }

  // A further text label (the SD-card import's time labels); removed by the next clearing.
  void addTextLabel(double x, double y, const QString& text);
  // Puts the given points into the channels (one replace each), X axis from 0 to `xMax`.
  void setChannelPoints(const std::vector<QList<QPointF>>& points, double xMax);

  // The cursor ("CursorValue"): hidden while logging, shown on a stopped log.
  void setCursorVisible(bool visible);
  bool cursorVisible() const { return cursorVisible_; }
  void setCursorX(double x);
  double cursorX() const { return cursorX_; }
  // Maps a view position to data coordinates (X axis, Y axis 1).
  QPointF viewToData(const QPoint& viewPos) const;

  int channelCount() const { return static_cast<int>(channels_.size()); }
  // The channel's line series: name (with the value part), pen, axes, visibility, legend entry.
  QLineSeries* channel(int i) const { return channels_[static_cast<std::size_t>(i)].series; }
  // The points of the page drawn for channel `i`, in X order.
  const QList<QPointF>& channelPoints(int i) const {
    return channels_[static_cast<std::size_t>(i)].points;
  }
  const std::vector<Channel>& channels() const { return channels_; }
  // The item that draws every channel's points over the plot area.
  QGraphicsItem* curveItem() const;
  QValueAxis* axisX() const { return axisX_; }
  QValueAxis* axisY(int i) const { return axisY_[i]; }
  const std::vector<TextLabel>& textLabels() const { return labels_; }
  QStringList channelNames() const;
  // The converted graph point of a channel; empty when its fields 3 to 6 are no integers.
  const std::optional<GraphPoint>& graphPoint(int channel) const {
    return channels_[static_cast<std::size_t>(channel)].point;
  }
  // Shows, once per GraphInit and in one message, the conversion error of every unconvertible
  // graph point, named by file and key; false when there is one. Such a channel stays empty.
  bool checkGraphPoints();
  std::vector<int> visibleChannels() const;

  // The widgets of the scope that its owner captions, places or drives.
  QChart* graph() const { return graph_; }
  TScopeView* view() const { return view_; }
  QScrollBar* GraphScroll() const { return GraphScroll_; }
  QLabel* GraphZoomLabel() const { return GraphZoomLabel_; }
  QProgressBar* ProgressBar() const { return ProgressBar_; }
  TBinaryPopup* GraphBinaryPopup() const { return GraphBinaryPopup_; }
  QAction* Graphitems1() const { return Graphitems1_; }
  QAction* Hold1() const { return Hold1_; }
  QAction* zoomall1() const { return zoomall1_; }
  QAction* Cleargraph1() const { return Cleargraph1_; }
  QAction* Exportdatatocsv1() const { return Exportdatatocsv1_; }

 private:
  void log(const QString& line) const {
    if (EventLog_) EventLog_(line);
  }
  // Plots line `index`: stores every channel's value and appends a point to the series when
  // the index is on the page. False (nothing plotted) when a graph point cannot be converted.
  bool PlotDatalogLine(const QString& line, std::int64_t index, bool addToSeries = true);
  bool PlotDatalogLine(const DatalogFields& fields, std::int64_t index, bool addToSeries);
  void setXRange(double min, double max);
  void connectControls();
  void setLabel(std::size_t i, double x, double y, const QString& text, bool visible);
  void repositionLabels();
  void hideAllLabels();
  void setZoomFactor(int factor);
  void fillChannelsMenu();
  // The curves are to be drawn again: points were added (curvesChanged) or replaced
  // (curvesReplaced), or what they are drawn with changed (curvesChanged).
  void curvesChanged();
  void curvesReplaced();

  DatalogStore store_;
  std::uint32_t XAxisJump_ = 1000;
  int GraphZoomFactor_ = 1;
  bool ScrollingActive_ = false;
  int CurrentChannelindex_ = -1;
  int GraphEnableCount_ = 0;
  QStringList GraphValues_;
  QStringList GraphPointKeys_;  // the keys of GraphValues_, for messages
  QString GraphPointsFile_;     // the profile they come from, for messages
  QStringList VisibleGraph_;
  QStringList FindGraphNameList_;
  QString BinaryCommastring_;
  QStringList BinaryGraphList_;
  QString CurrentLogStartDate_;
  QString DatalogLastLineSetpoint_;
  bool DatalogFileOpen_ = false;
  bool Hold_ = false;

  std::function<void(const QString&)> EventLog_;
  std::function<void()> OnExport_;

  QChart* graph_;
  TScopeView* view_;
  QScrollBar* GraphScroll_;
  QPushButton* GraphZoomPlusButton_;
  QPushButton* GraphZoomMinusButton_;
  QLabel* GraphZoomLabel_;
  QProgressBar* ProgressBar_;
  QToolBar* Toolbar_;
  QMenu* GraphPopup_;
  QAction* Graphitems1_;
  QAction* Hold1_;
  QAction* zoomall1_;
  QAction* Cleargraph1_;
  QAction* Exportdatatocsv1_;
  QMenu* ChannelsMenu_;
  TBinaryPopup* GraphBinaryPopup_;

  std::vector<Channel> channels_;  // the drawn graph points, in profile order
  TScopeCurves* curves_;
  QValueAxis* axisX_;
  QValueAxis* axisY_[3];
  std::vector<TextLabel> labels_;  // 2 scroll-info labels, then 5 pairs of time and date
  QGraphicsLineItem* cursor_;
  bool cursorVisible_ = false;
  double cursorX_ = 0;
  bool settingAxes_ = false;
  bool settingBar_ = false;
  bool conversionShown_ = false;
};

}  // namespace brannic
