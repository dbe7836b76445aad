// The scope widget of the chart page: a Qt Charts chart with one line series per drawn graph
// point of the profile, three Y axes and the X axis in datalog lines, a scroll bar for pages,
// zoom buttons, the channel legend, a value cursor, text labels for times and dates, the bit
// view of binary values and the chart's pop-up menu.
//
// Only the page on screen is held in the series; the whole log stays in `store`, so paging and
// zooming refill the series from memory, one replace per channel.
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
  void setXAxisJump(std::uint32_t xAxisJump) { XAxisJump = xAxisJump == 0 ? 1 : xAxisJump; }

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
  void graphOverChannel(int channel) { CurrentChannelindex = channel; }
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

  int channelCount() const { return static_cast<int>(series_.size()); }
  QLineSeries* channel(int i) const { return series_[static_cast<std::size_t>(i)]; }
  QValueAxis* axisX() const { return axisX_; }
  QValueAxis* axisY(int i) const { return axisY_[i]; }
  const std::vector<TextLabel>& textLabels() const { return labels_; }
  QStringList channelNames() const;
  // The converted graph point of a channel; empty when its fields 3 to 6 are no integers.
  const std::optional<GraphPoint>& graphPoint(int channel) const {
    return points_[static_cast<std::size_t>(channel)];
  }
  // Shows, once per GraphInit and in one message, the conversion error of every unconvertible
  // graph point, named by file and key; false when there is one. Such a channel stays empty.
  bool checkGraphPoints();
  std::vector<int> visibleChannels() const;

  // The log (the main window's update step and the import fill it too).
  DatalogStore store;
  std::uint32_t XAxisJump = 1000;
  int GraphZoomFactor = 1;
  bool ScrollingActive = false;
  int CurrentChannelindex = -1;
  int GraphEnableCount = 0;
  QStringList GraphValues;
  QStringList GraphPointKeys;  // the keys of GraphValues, for messages
  QString GraphPointsFile;     // the profile they come from, for messages
  QStringList VisibleGraph;
  QStringList FindGraphNameList;
  QString BinaryCommastring;
  QStringList BinaryGraphList;
  QString CurrentLogStartDate;
  QString DatalogLastLineSetpoint;
  bool DatalogFileOpen = false;
  bool Hold = false;

  // Hooks: the event memo; "Export data to csv"; the scroll position after a page change.
  std::function<void(const QString&)> EventLog;
  std::function<void()> OnExport;

  QChart* graph;
  TScopeView* view;
  QScrollBar* GraphScroll;
  QPushButton* GraphZoomPlusButton;
  QPushButton* GraphZoomMinusButton;
  QLabel* GraphZoomLabel;
  QProgressBar* ProgressBar;
  QToolBar* Toolbar;
  QMenu* GraphPopup;
  QAction* Graphitems1;
  QAction* Hold1;
  QAction* zoomall1;
  QAction* Cleargraph1;
  QAction* Exportdatatocsv1;
  QMenu* ChannelsMenu;
  TBinaryPopup* GraphBinaryPopup;

 private:
  void log(const QString& line) const {
    if (EventLog) EventLog(line);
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

  std::vector<QLineSeries*> series_;
  std::vector<std::optional<GraphPoint>> points_;  // by channel; empty when not convertible
  std::vector<QString> pointErrors_;
  std::vector<bool> binary_;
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
