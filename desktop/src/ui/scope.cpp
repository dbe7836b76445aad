#include "ui/scope.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLegendMarker>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/message_sink.h"
#include "core/vexhal.h"

namespace brannic {

namespace {

constexpr int kLabelCount = 12;  // 2 scroll-info labels + 5 time + 5 date labels
constexpr double kTimeY = 0.05;
constexpr double kDateY = 0.02;

bool visibilityValue(const QString& text) {
  const QString t = text.trimmed();
  if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
  bool ok = false;
  const int number = t.toInt(&ok);
  return !ok || number != 0;
}

// Time and date labels stand 0.03 of Y axis 3 apart: a small font keeps them from overlapping.
QGraphicsSimpleTextItem* newLabelItem(QGraphicsItem* parent) {
  auto* item = new QGraphicsSimpleTextItem(parent);
  QFont font = item->font();
  font.setPixelSize(9);
  item->setFont(font);
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bit view pop-up

TBinaryPopup::TBinaryPopup(QWidget* parent) : QWidget(parent, Qt::Popup) {}

void TBinaryPopup::setLines(const QStringList& lines) {
  lines_ = lines;
  resize(binaryview1MeasureItem());
  update();
}

QSize TBinaryPopup::binaryview1MeasureItem() const {
  return QSize(MaxTextLength(lines_) * 6, static_cast<int>(lines_.size()) * 20);
}

void TBinaryPopup::binaryview1AdvancedDrawItem(QPainter& painter, const QRect& rect) const {
  const QColor window = palette().color(QPalette::Window);
  for (int i = 0; i < lines_.size(); ++i) {
    const QRect row(rect.left(), rect.top() + i * 20, rect.width(), 20);
    painter.fillRect(row, lines_[i].startsWith(QLatin1Char('1')) ? QColor(0, 255, 0) : window);
    painter.setPen(Qt::black);
    painter.drawText(QRect(row.left() + 5, row.top() + 4, row.width() - 5, 16),
                     Qt::AlignLeft | Qt::AlignTop, lines_[i]);
  }
}

void TBinaryPopup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  binaryview1AdvancedDrawItem(painter, rect());
}

void TBinaryPopup::mousePressEvent(QMouseEvent*) { hide(); }

// ---------------------------------------------------------------------------------------------
// Chart view

TScopeView::TScopeView(QChart* chart, TScope& scope) : QChartView(chart), scope_(scope) {
  setRenderHint(QPainter::Antialiasing, false);
  setRubberBand(QChartView::VerticalRubberBand);  // Y zooming only
  setMouseTracking(true);
}

void TScopeView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && scope_.cursorVisible() &&
      chart()->plotArea().contains(event->position())) {
    draggingCursor_ = true;
    scope_.graphCursorsPositionChange(scope_.viewToData(event->position().toPoint()).x());
    event->accept();
    return;
  }
  if (event->button() == Qt::RightButton) {
    event->accept();  // the pop-up menu, not the rubber band's zoom out
    return;
  }
  QChartView::mousePressEvent(event);
}

void TScopeView::mouseMoveEvent(QMouseEvent* event) {
  if (draggingCursor_) {
    scope_.graphCursorsPositionChange(scope_.viewToData(event->position().toPoint()).x());
    event->accept();
    return;
  }
  const QString hit =
      scope_.graphCustomMouseHitLabel(scope_.viewToData(event->position().toPoint()).y());
  if (!hit.isEmpty()) QToolTip::showText(event->globalPosition().toPoint(), hit, this);
  QChartView::mouseMoveEvent(event);
}

void TScopeView::mouseReleaseEvent(QMouseEvent* event) {
  if (draggingCursor_) {
    draggingCursor_ = false;
    event->accept();
    return;
  }
  if (event->button() == Qt::RightButton) {
    event->accept();
    return;
  }
  QChartView::mouseReleaseEvent(event);  // a rubber band zoom reports through the Y axis
}

void TScopeView::contextMenuEvent(QContextMenuEvent* event) {
  scope_.graphContextPopup(event->globalPos());
  event->accept();
}

// ---------------------------------------------------------------------------------------------
// Scope

TScope::TScope(QWidget* parent) : QWidget(parent) {
  graph = new QChart();
  graph->setTitle(QString());
  // The legend carries each channel's live value: one channel a row at the right, so no name
  // is cut however many channels there are.
  graph->legend()->setVisible(true);
  graph->legend()->setAlignment(Qt::AlignRight);
  graph->legend()->setShowToolTips(true);
  graph->setAnimationOptions(QChart::NoAnimation);
  axisX_ = new QValueAxis;
  axisX_->setLabelFormat(QStringLiteral("%d"));
  axisX_->setTitleText(QStringLiteral("Datalog line"));
  graph->addAxis(axisX_, Qt::AlignBottom);
  const double ranges[3][2] = {{-40, 100}, {0, 4096}, {0, 2}};
  const Qt::Alignment sides[3] = {Qt::AlignLeft, Qt::AlignRight, Qt::AlignRight};
  for (int i = 0; i < 3; ++i) {
    axisY_[i] = new QValueAxis;
    axisY_[i]->setRange(ranges[i][0], ranges[i][1]);
    graph->addAxis(axisY_[i], sides[i]);
  }
  // Graph points carry no unit: the titles say which profile axis a value is scaled on.
  axisY_[0]->setTitleText(QStringLiteral("Axis 1 (scaled value)"));
  axisY_[1]->setTitleText(QStringLiteral("Axis 2 (scaled value)"));
  axisY_[1]->setVisible(false);  // shown while a channel is drawn on it
  axisY_[2]->setVisible(false);  // the labels' axis
  QObject::connect(axisY_[0], &QValueAxis::rangeChanged, this, [this] {
    if (!settingAxes_) graphZoomChanged();
  });

  view = new TScopeView(graph, *this);
  view->setMinimumSize(320, 200);
  QObject::connect(graph, &QChart::plotAreaChanged, this, [this] { repositionLabels(); });

  for (int i = 0; i < kLabelCount; ++i) {
    TextLabel label;
    label.item = newLabelItem(graph);
    label.item->setZValue(20);
    label.item->setVisible(false);
    labels_.push_back(label);
  }
  cursor_ = new QGraphicsLineItem(graph);
  cursor_->setPen(QPen(QColor(Qt::yellow), 2));
  cursor_->setZValue(30);
  cursor_->setVisible(false);

  GraphScroll = new QScrollBar(Qt::Horizontal);
  GraphScroll->setEnabled(false);
  GraphScroll->setRange(0, 0);
  GraphScroll->setPageStep(1);
  GraphZoomMinusButton = new QPushButton(QStringLiteral("-"));
  GraphZoomPlusButton = new QPushButton(QStringLiteral("+"));
  GraphZoomMinusButton->setFixedWidth(28);
  GraphZoomPlusButton->setFixedWidth(28);
  GraphZoomLabel = new QLabel(QStringLiteral("Zoom: 1"));
  connectControls();
  ProgressBar = new QProgressBar;
  ProgressBar->setVisible(false);

  GraphPopup = new QMenu(this);
  Graphitems1 = GraphPopup->addAction(QStringLiteral("Graph toolbar"));
  Graphitems1->setCheckable(true);
  Hold1 = GraphPopup->addAction(QStringLiteral("Hold"));
  Hold1->setCheckable(true);
  zoomall1 = GraphPopup->addAction(QStringLiteral("Zoom all"));
  Cleargraph1 = GraphPopup->addAction(QStringLiteral("Clear graph"));
  Exportdatatocsv1 = GraphPopup->addAction(QStringLiteral("Export data to csv"));
  ChannelsMenu = GraphPopup->addMenu(QStringLiteral("Channels"));
  QObject::connect(Graphitems1, &QAction::triggered, this, [this] { Graphitems1Click(); });
  QObject::connect(Hold1, &QAction::triggered, this, [this] { Hold1Click(); });
  QObject::connect(zoomall1, &QAction::triggered, this, [this] { zoomall1Click(); });
  QObject::connect(Cleargraph1, &QAction::triggered, this, [this] { Cleargraph1Click(); });
  QObject::connect(Exportdatatocsv1, &QAction::triggered, this, [this] {
    if (OnExport) OnExport();
  });

  Toolbar = new QToolBar;
  Toolbar->addAction(QStringLiteral("Zoom +"), [this] { GraphZoomPlusButtonClick(); });
  Toolbar->addAction(QStringLiteral("Zoom -"), [this] { GraphZoomMinusButtonClick(); });
  Toolbar->addAction(zoomall1);
  Toolbar->addAction(Hold1);
  Toolbar->setVisible(false);

  GraphBinaryPopup = new TBinaryPopup(this);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(GraphScroll, 1);
  bottom->addWidget(GraphZoomMinusButton);
  bottom->addWidget(GraphZoomLabel);
  bottom->addWidget(GraphZoomPlusButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Toolbar);
  layout->addWidget(view, 1);
  layout->addLayout(bottom);
  layout->addWidget(ProgressBar);

  store.clear(0);
  setXRange(0, XAxisMaximum(XAxisJump, GraphZoomFactor));
}

TScope::~TScope() = default;

void TScope::connectControls() {
  QObject::connect(GraphScroll, &QScrollBar::sliderMoved, this,
                   [this](int position) { GraphScrollScroll(true, position); });
  QObject::connect(GraphScroll, &QScrollBar::sliderReleased, this,
                   [this] { GraphScrollScroll(false, GraphScroll->value()); });
  QObject::connect(GraphScroll, &QScrollBar::valueChanged, this, [this](int position) {
    if (!settingBar_ && !GraphScroll->isSliderDown()) GraphScrollScroll(false, position);
  });
  QObject::connect(GraphZoomMinusButton, &QPushButton::clicked, this,
                   [this] { GraphZoomMinusButtonClick(); });
  QObject::connect(GraphZoomPlusButton, &QPushButton::clicked, this,
                   [this] { GraphZoomPlusButtonClick(); });
}

void TScope::adoptControls(QScrollBar* scroll, QPushButton* minus, QPushButton* plus,
                           QLabel* zoomLabel, QProgressBar* progress) {
  delete GraphScroll;
  delete GraphZoomMinusButton;
  delete GraphZoomPlusButton;
  delete GraphZoomLabel;
  GraphScroll = scroll;
  GraphZoomMinusButton = minus;
  GraphZoomPlusButton = plus;
  GraphZoomLabel = zoomLabel;
  GraphScroll->setEnabled(false);
  GraphScroll->setRange(0, 0);
  GraphScroll->setPageStep(1);
  GraphZoomLabel->setText(QStringLiteral("Zoom: %1").arg(GraphZoomFactor));
  connectControls();
  if (progress) {
    delete ProgressBar;
    ProgressBar = progress;
  }
}

void TScope::setGraphPoints(const QStringList& graphValues, const QStringList& visibleGraph,
                            const QString& file, const QStringList& keys) {
  GraphValues = graphValues;
  GraphPointKeys = keys;
  GraphPointsFile = file;
  VisibleGraph = visibleGraph;
  FindGraphNameList.clear();
  GraphEnableCount = 0;
  for (const QString& row : GraphValues) {
    FindGraphNameList << GetListField(row, 0).trimmed();
    if (GraphPointDrawn(row)) ++GraphEnableCount;
  }
}

QStringList TScope::channelNames() const {
  QStringList names;
  for (const QLineSeries* s : series_) names << s->name();
  return names;
}

std::vector<int> TScope::visibleChannels() const {
  std::vector<int> visible;
  for (std::size_t i = 0; i < series_.size(); ++i)
    if (series_[i]->isVisible()) visible.push_back(static_cast<int>(i));
  return visible;
}

void TScope::setXRange(double min, double max) {
  settingAxes_ = true;
  axisX_->setRange(min, max);
  settingAxes_ = false;
  repositionLabels();
}

void TScope::GraphInit(bool FullInit) {
  ScrollingActive = false;
  settingAxes_ = true;
  axisY_[0]->setRange(-40, 100);
  axisY_[1]->setRange(0, 4096);
  axisY_[2]->setRange(0, 2);
  settingAxes_ = false;
  setXRange(0, XAxisMaximum(XAxisJump, GraphZoomFactor));
  if (FullInit) {
    for (TextLabel& label : labels_) {
      label.visible = false;
      label.text.clear();
      label.item->setVisible(false);
    }
    graph->removeAllSeries();  // deletes them
    series_.clear();
    points_.clear();
    pointErrors_.clear();
    binary_.clear();
    conversionShown_ = false;
    for (qsizetype r = 0; r < GraphValues.size(); ++r) {
      const QString& row = GraphValues[r];
      if (!GraphPointDrawn(row)) continue;
      auto* s = new QLineSeries;
      s->setName(GetListField(row, 0).trimmed());
      s->setUseOpenGL(false);
      const QColor colour = ReadGraphColour(GetListField(row, 2));
      graph->addSeries(s);
      const int axis = std::clamp(KeepDigits(GetListField(row, 1)).toInt() - 1, 0, 2);
      s->attachAxis(axisX_);
      s->attachAxis(axisY_[axis]);
      // One-pixel lines: wide pens cost the raster engine several times more per point.
      QPen pen = s->pen();
      pen.setWidth(1);
      if (colour.isValid()) pen.setColor(colour);
      s->setPen(pen);
      const int index = static_cast<int>(series_.size());
      if (!VisibleGraph.isEmpty() && VisibleGraph.size() >= index + 1)
        s->setVisible(visibilityValue(VisibleGraph[index]));
      try {
        points_.emplace_back(ParseGraphPoint(row));
        pointErrors_.emplace_back();
      } catch (const ConversionError& e) {
        points_.emplace_back();
        // Where the profile is wrong, not only what.
        QString where =
            QStringLiteral("[GraphPoints] ") +
            (r < GraphPointKeys.size() ? GraphPointKeys[r] : QStringLiteral("entry %1").arg(r + 1));
        if (!GraphPointsFile.isEmpty()) where = GraphPointsFile + QStringLiteral(" ") + where;
        pointErrors_.push_back(where + QStringLiteral(": ") + e.message);
      }
      binary_.push_back(points_.back() && points_.back()->isBinary());
      QObject::connect(s, &QLineSeries::hovered, this, [this, index](const QPointF&, bool state) {
        if (state) graphOverChannel(index);
      });
      QObject::connect(s, &QLineSeries::clicked, this, [this, index](const QPointF& point) {
        graphChannelsClick(index, point, QCursor::pos());
      });
      for (QLegendMarker* marker : graph->legend()->markers(s))
        QObject::connect(marker, &QLegendMarker::clicked, this,
                         [this, index] { graphLegendChannelsItemClick(index, QCursor::pos()); });
      series_.push_back(s);
    }
    fillChannelsMenu();
    axisY_[1]->setVisible(std::any_of(series_.begin(), series_.end(), [this](QLineSeries* s) {
      return s->attachedAxes().contains(axisY_[1]);
    }));
  }
  ClearGraphPage();
}

void TScope::fillChannelsMenu() {
  ChannelsMenu->clear();
  for (QLineSeries* s : series_) {
    QAction* action = ChannelsMenu->addAction(ChannelBaseName(s->name()));
    action->setCheckable(true);
    action->setChecked(s->isVisible());
    QObject::connect(action, &QAction::toggled, this, [s](bool on) { s->setVisible(on); });
  }
}

void TScope::ClearGraphPage() {
  for (QLineSeries* s : series_) s->clear();
  // Labels an import added would otherwise stand over the next log.
  while (labels_.size() > static_cast<std::size_t>(kLabelCount)) {
    delete labels_.back().item;
    labels_.pop_back();
  }
  for (std::size_t i = 2; i < labels_.size(); ++i) setLabel(i, 0, 0, QString(), false);
  store.clear(GraphEnableCount);
  if (graph->isZoomed()) graph->zoomReset();
  setXRange(0, XAxisMaximum(XAxisJump, GraphZoomFactor));
  log(QStringLiteral("Clear Graph execute"));
  DatalogFileOpen = false;
  UpdateGraphScrollBar();
}

bool TScope::checkGraphPoints() {
  QStringList errors;
  for (std::size_t p = 0; p < points_.size(); ++p)
    if (!points_[p]) errors << pointErrors_[p];
  if (errors.isEmpty()) return true;
  if (!conversionShown_) {
    conversionShown_ = true;
    messageSink().show(MessageKind::Error, errors.join(QLatin1Char('\n')));
  }
  return false;
}

double TScope::CalculateDatapointValue(int Count, const QString& s) const {
  if (Count < 0 || static_cast<std::size_t>(Count) >= points_.size())
    throw ConversionError{QStringLiteral("No graph point %1").arg(Count)};
  const auto& point = points_[static_cast<std::size_t>(Count)];
  if (!point) throw ConversionError{pointErrors_[static_cast<std::size_t>(Count)]};
  return brannic::CalculateDatapointValue(*point, s);
}

bool TScope::PlotDatalogLine(const QString& line, std::int64_t index, bool addToSeries) {
  return PlotDatalogLine(DatalogFields(line), index, addToSeries);
}

bool TScope::PlotDatalogLine(const DatalogFields& fields, std::int64_t index, bool addToSeries) {
  const bool allConverted = checkGraphPoints();
  const std::size_t channels = series_.size();
  if (store.DataLogDataValues.size() < channels) store.DataLogDataValues.resize(channels);
  const bool onPage = addToSeries && index <= axisX_->max() && index % GraphZoomFactor == 0;
  for (std::size_t p = 0; p < channels; ++p) {
    // An unconvertible graph point keeps its place (the sample count and paging) with no value.
    const double value = points_[p] ? brannic::CalculateDatapointValue(*points_[p], fields)
                                    : std::numeric_limits<double>::quiet_NaN();
    auto& values = store.DataLogDataValues[p];
    if (values.size() < static_cast<std::size_t>(index) + 1)
      values.resize(static_cast<std::size_t>(index) + 1, 0.0);
    values[static_cast<std::size_t>(index)] = value;
    if (!points_[p]) continue;
    if (onPage) series_[p]->append(static_cast<double>(index), value);
    if (addToSeries)
      series_[p]->setName(ChannelNameWithValue(series_[p]->name(), value, binary_[p]));
  }
  return allConverted;
}

void TScope::AddDatalogLineToGraph(const QString& line) {
  const std::int64_t n = store.sampleCount();
  if (axisX_->max() > static_cast<double>(n)) {
    PlotDatalogLine(line, n);
    PlaceTimeLabels();
    return;
  }
  log(QStringLiteral("extend graph Datavalue->%1Value%2").arg(axisX_->max()).arg(axisX_->max()));
  UpdateGraphScrollBar();
  PlotDatalogLine(line, n);
  if (GraphScroll->value() == GraphScroll->maximum()) UpdateTestData(GraphScroll->value());
  PlaceTimeLabels();
}

bool TScope::DrawGraphDatafromList(const QStringList& filelist, int LabelStepSize) {
  (void)LabelStepSize;
  const qsizetype count = filelist.size();
  ProgressBar->setMaximum(static_cast<int>(std::min<qsizetype>(count / 10 + count, 2147483647)));
  ProgressBar->setVisible(true);
  bool ok = true;
  for (qsizetype q = 0; q + 1 < count; ++q) {
    if (q % 1000 == 0) ProgressBar->setValue(static_cast<int>(q));
    const QString& line = filelist[q];
    const DatalogFields fields(line);
    if (q == 0) CurrentLogStartDate = fields.field(1).toString();
    store.GraphDataLabelsTimeText << fields.field(2).toString();
    store.GraphDataLabelsDateText << fields.field(1).toString();
    if (!PlotDatalogLine(fields, q, false)) ok = false;
    DatalogLastLineSetpoint = line;
  }
  // The channel names show the last drawn line's values.
  if (count > 1)
    for (std::size_t p = 0; p < series_.size(); ++p)
      if (points_[p] && !store.DataLogDataValues[p].empty())
        series_[p]->setName(ChannelNameWithValue(series_[p]->name(),
                                                 store.DataLogDataValues[p].back(), binary_[p]));
  UpdateGraphScrollBar();
  UpdateTestData(GraphScroll->value());
  PlaceTimeLabels();
  ProgressBar->setVisible(false);
  return ok;
}

void TScope::UpdateGraphScrollBar() {
  const int pages = GraphPageCount(store.sampleCount(), GraphZoomFactor, XAxisJump);
  settingBar_ = true;
  if (pages == 0) {
    GraphScroll->setEnabled(false);
    GraphScroll->setRange(0, 0);
    GraphScroll->setValue(0);
    GraphScroll->setPageStep(0);
  } else {
    const bool atEnd = GraphScroll->value() == GraphScroll->maximum();
    GraphScroll->setEnabled(true);
    GraphScroll->setPageStep(1);
    GraphScroll->setMaximum(pages);
    if (atEnd || GraphScroll->value() > pages) GraphScroll->setValue(pages);
  }
  settingBar_ = false;
}

void TScope::UpdateTestData(int page) {
  const PageRange range = GraphPageRange(page, XAxisJump, GraphZoomFactor);
  setXRange(static_cast<double>(range.min), static_cast<double>(range.max));
  const std::int64_t last = std::min<std::int64_t>(range.max, store.sampleCount() - 1);
  QList<QPointF> points;
  for (std::size_t p = 0; p < series_.size(); ++p) {
    points.clear();
    if (p < store.DataLogDataValues.size() && points_[p]) {
      const auto& values = store.DataLogDataValues[p];
      const std::int64_t end =
          std::min<std::int64_t>(last, static_cast<std::int64_t>(values.size()) - 1);
      points.reserve(static_cast<qsizetype>(
          std::max<std::int64_t>(0, (end - range.min) / GraphZoomFactor + 1)));
      for (std::int64_t x = range.min; x <= end; x += GraphZoomFactor)
        points.append(QPointF(static_cast<double>(x), values[static_cast<std::size_t>(x)]));
    }
    series_[p]->replace(points);
  }
}

void TScope::setLabel(std::size_t i, double x, double y, const QString& text, bool visible) {
  TextLabel& label = labels_[i];
  label.x = x;
  label.y = y;
  label.text = text;
  label.visible = visible;
  label.item->setText(text);
  label.item->setVisible(visible);
  if (visible) {
    const QRectF area = graph->plotArea();
    const double xr = axisX_->max() - axisX_->min();
    const double yr = axisY_[2]->max() - axisY_[2]->min();
    if (xr > 0 && yr > 0) {
      const double px = area.left() + (x - axisX_->min()) / xr * area.width();
      const double py = area.bottom() - (y - axisY_[2]->min()) / yr * area.height();
      label.item->setPos(px, py - label.item->boundingRect().height());
    }
  }
}

void TScope::addTextLabel(double x, double y, const QString& text) {
  TextLabel label;
  label.item = newLabelItem(graph);
  label.item->setZValue(20);
  labels_.push_back(label);
  setLabel(labels_.size() - 1, x, y, text, true);
}

void TScope::setChannelPoints(const std::vector<QList<QPointF>>& points, double xMax) {
  setXRange(0, xMax);
  for (std::size_t p = 0; p < series_.size(); ++p)
    series_[p]->replace(p < points.size() ? points[p] : QList<QPointF>());
  repositionLabels();
}

void TScope::repositionLabels() {
  for (std::size_t i = 0; i < labels_.size(); ++i)
    if (labels_[i].visible) setLabel(i, labels_[i].x, labels_[i].y, labels_[i].text, true);
  if (cursorVisible_) setCursorX(cursorX_);
}

void TScope::hideAllLabels() {
  for (TextLabel& label : labels_) {
    label.visible = false;
    label.item->setVisible(false);
  }
}

void TScope::PlaceTimeLabels() {
  if (ScrollingActive) return;
  const std::vector<std::int64_t> xs =
      TimeLabelPositions(axisX_->min(), axisX_->max(), store.sampleCount(), GraphZoomFactor);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const std::size_t time = 2 + 2 * i;
    const std::size_t date = time + 1;
    const std::int64_t x = xs[i];
    if (x < 0) {
      setLabel(time, labels_[time].x, kTimeY, labels_[time].text, false);
      setLabel(date, labels_[date].x, kDateY, labels_[date].text, false);
      continue;
    }
    const auto index = static_cast<qsizetype>(x);
    setLabel(time, static_cast<double>(x), kTimeY, store.GraphDataLabelsTimeText.value(index),
             true);
    setLabel(date, static_cast<double>(x), kDateY, store.GraphDataLabelsDateText.value(index),
             true);
  }
}

void TScope::GraphScrollScroll(bool tracking, int position) {
  const double min = axisX_->min();
  const double max = axisX_->max();
  if (tracking) {
    if (!ScrollingActive) {
      for (std::size_t i = 2; i < labels_.size(); ++i)
        setLabel(i, labels_[i].x, labels_[i].y, labels_[i].text, false);
      ScrollingActive = true;
    }
    const auto line =
        static_cast<qsizetype>(static_cast<std::int64_t>(position) * XAxisJump * GraphZoomFactor);
    const double x = std::floor((max - min) * 0.1) + min;
    setLabel(0, x, kTimeY, store.GraphDataLabelsTimeText.value(line), true);
    setLabel(1, x, kDateY, store.GraphDataLabelsDateText.value(line), true);
    return;
  }
  setLabel(0, labels_[0].x, kTimeY, labels_[0].text, false);
  setLabel(1, labels_[1].x, kDateY, labels_[1].text, false);
  UpdateTestData(position);
  ScrollingActive = false;
  PlaceTimeLabels();
}

void TScope::setZoomFactor(int factor) {
  GraphZoomFactor = factor;
  GraphZoomLabel->setText(QStringLiteral("Zoom: %1").arg(GraphZoomFactor));
  UpdateGraphScrollBar();
  UpdateTestData(GraphScroll->value());
  PlaceTimeLabels();
}

void TScope::GraphZoomPlusButtonClick() { setZoomFactor(GraphZoomFactor + 1); }

void TScope::GraphZoomMinusButtonClick() {
  setZoomFactor(GraphZoomFactor > 1 ? GraphZoomFactor - 1 : GraphZoomFactor);
}

void TScope::graphZoomChanged() {
  settingAxes_ = true;
  axisY_[2]->setRange(0, 2);
  settingAxes_ = false;
  AdjustNumberOfLabelsToScreen();
}

void TScope::AdjustNumberOfLabelsToScreen() {
  hideAllLabels();
  const double min = axisX_->min();
  const double max = axisX_->max();
  const double r = min < max ? max - min : 0;
  const double step = r > 10 ? r / 5 : 0;
  const double offset = std::floor(std::floor(r) / 10);
  for (int j = 0; j < 5; ++j) {
    const double limit = min + j * step + offset;
    for (std::size_t i = 0; i + 1 < labels_.size(); ++i) {
      if (labels_[i].x > limit && !labels_[i].text.isEmpty()) {
        setLabel(i, labels_[i].x, labels_[i].y, labels_[i].text, true);
        setLabel(i + 1, labels_[i + 1].x, labels_[i + 1].y, labels_[i + 1].text, true);
        break;
      }
    }
  }
}

bool TScope::IsBinaryChannel(int i) {
  if (i < 0 || i >= channelCount()) return false;
  const QString name = ChannelBaseName(series_[static_cast<std::size_t>(i)]->name());
  const qsizetype at = FindGraphNameList.indexOf(name);
  if (at < 0) return false;
  const QString row = GraphValues.value(at);
  const QString bits = GetListField(row, 7);
  if (GetListField(row, 6).trimmed() != QLatin1String("100") || bits.isEmpty()) return false;
  BinaryCommastring = bits;
  return true;
}

void TScope::FillBinaryView(int v) {
  BinaryGraphList.clear();
  const QStringList names = BinaryCommastring.split(QLatin1Char(','));
  const QString bits = IntToBitString(v, 16);
  for (int i = 0; i < names.size() && i < 16; ++i)
    BinaryGraphList << bits[i] + QStringLiteral("   ") + names[i];
  GraphBinaryPopup->setLines(BinaryGraphList);
  log(QStringLiteral("Binary value ") + bits);
}

void TScope::graphLegendChannelsItemClick(int channel, const QPoint& globalPos) {
  if (channel < 0 || channel >= channelCount()) return;
  QLineSeries* s = series_[static_cast<std::size_t>(channel)];
  if (s->count() < 2 || !IsBinaryChannel(channel)) return;
  const double value = s->at(s->count() - 1).y();
  if (value == -1) return;
  FillBinaryView(static_cast<int>(value));
  GraphBinaryPopup->move(globalPos);
  GraphBinaryPopup->show();
}

void TScope::graphChannelsClick(int channel, const QPointF& point, const QPoint& globalPos) {
  if (!IsBinaryChannel(channel)) return;
  FillBinaryView(static_cast<int>(point.y()));
  GraphBinaryPopup->move(globalPos);
  GraphBinaryPopup->show();
}

QString TScope::graphCustomMouseHitLabel(double y) {
  if (!IsBinaryChannel(CurrentChannelindex)) return {};
  return BinaryText16(y, QStringLiteral("  "));
}

double TScope::ChannelValueAt(int channel, int x) {
  if (channel < 0 || channel >= channelCount() || x < 0) return -1;
  QLineSeries* s = series_[static_cast<std::size_t>(channel)];
  if (x >= s->count()) return -1;
  const double y = s->at(x).y();
  log(QStringLiteral("Get Y-value"));
  log(QStringLiteral("XPoint %1 YPoint %2").arg(x).arg(QString::number(y, 'f', 2)));
  return y;
}

void TScope::ShowCursorValues(int x) {
  for (int i = 0; i < channelCount(); ++i) {
    QLineSeries* s = series_[static_cast<std::size_t>(i)];
    if (!s->isVisible()) continue;
    const double value = ChannelValueAt(i, x);
    if (value == -1) continue;
    s->setName(ChannelNameWithValue(s->name(), value, binary_[static_cast<std::size_t>(i)]));
  }
}

void TScope::graphCursorsPositionChange(double x) {
  setCursorX(x);
  ShowCursorValues(static_cast<int>(std::trunc(x)));
}

void TScope::setCursorVisible(bool visible) {
  cursorVisible_ = visible;
  cursor_->setVisible(visible);
  if (visible) setCursorX(cursorX_);
}

void TScope::setCursorX(double x) {
  cursorX_ = x;
  const QRectF area = graph->plotArea();
  const double xr = axisX_->max() - axisX_->min();
  if (xr <= 0) return;
  const double px = area.left() + (x - axisX_->min()) / xr * area.width();
  cursor_->setLine(px, area.top(), px, area.bottom());
}

QPointF TScope::viewToData(const QPoint& viewPos) const {
  const QPointF scenePos = view->mapToScene(viewPos);
  const QPointF chartPos = graph->mapFromScene(scenePos);
  const QRectF area = graph->plotArea();
  if (area.width() <= 0 || area.height() <= 0) return {};
  const double x =
      axisX_->min() + (chartPos.x() - area.left()) / area.width() * (axisX_->max() - axisX_->min());
  const double y = axisY_[0]->min() + (area.bottom() - chartPos.y()) / area.height() *
                                          (axisY_[0]->max() - axisY_[0]->min());
  return {x, y};
}

void TScope::graphContextPopup(const QPoint& globalPos) {
  fillChannelsMenu();
  GraphPopup->popup(globalPos);
}

void TScope::Graphitems1Click() {
  Toolbar->setVisible(!Toolbar->isVisible());
  Graphitems1->setChecked(Toolbar->isVisible());
}

void TScope::Hold1Click() {
  Hold = !Hold;
  Hold1->setChecked(Hold);
  view->setUpdatesEnabled(!Hold);
}

void TScope::zoomall1Click() {
  if (graph->isZoomed()) graph->zoomReset();
  settingAxes_ = true;
  axisY_[0]->setRange(-40, 100);
  axisY_[1]->setRange(0, 4096);
  axisY_[2]->setRange(0, 2);
  settingAxes_ = false;
  if (Hold) Hold1Click();
  UpdateTestData(GraphScroll->value());
  PlaceTimeLabels();
}

}  // namespace brannic
