/*
 * Plots datalog lines as curves on a Qt chart, one page at a time. setGraphPoints takes the
 * profile and GraphInit(true) builds a channel per drawn graph point; lines arriving singly or as
 * a list are then converted into store_. UpdateTestData copies every GraphZoomFactor_-th stored
 * value of the page into the channels' points, which TScopeCurves paints, while the chart's own
 * series supply just name, pen, visibility and legend entry. TScopeView turns mouse positions into
 * data values for the cursor, tooltips and menu. The flags settingAxes_, settingBar_ and
 * ScrollingActive_ keep the code's own changes from being handled as the user's.
 */
#include "ui/scope.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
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
#include <vector>

#include "core/message_sink.h"
#include "core/vexhal.h"

namespace brannic {

namespace {

constexpr int kLabelCount = 12;  // 2 scroll-info labels + 5 time + 5 date labels
// Heights of the two label rows on Y axis 3, whose range is held at 0 to 2, so both rows stay just
// above the bottom of the plot whatever the curves' scale.
constexpr double kTimeY = 0.05;
constexpr double kDateY = 0.02;

// Hides a channel just for "false" in either case or for a number equal to 0. Text that is no
// number, an empty entry included, counts as visible: " FALSE " and "0" give false, while "1",
// "yes" and "" give true.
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

// lines_ has to be set before the resize, because the size is measured from it.
void TBinaryPopup::setLines(const QStringList& lines) {
  lines_ = lines;
  resize(binaryview1MeasureItem());
  update();
}

// Allows 6 pixels for each unit of text length and 20 for each row. The row height must stay the
// same as the row step in binaryview1AdvancedDrawItem, or the last rows are cut off.
QSize TBinaryPopup::binaryview1MeasureItem() const {
  return QSize(MaxTextLength(lines_) * 6, static_cast<int>(lines_.size()) * 20);
}

// A row is green when its text starts with '1': FillBinaryView puts the bit in front of the name,
// so set bits stand out. Any other row gets the palette's window colour.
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

// Qt closes a popup window on a press outside it; this makes a press inside close it as well.
void TBinaryPopup::mousePressEvent(QMouseEvent*) { hide(); }

// ---------------------------------------------------------------------------------------------
// Chart view

TScopeView::TScopeView(QChart* chart, TScope& scope) : QChartView(chart), scope_(scope) {
  setRenderHint(QPainter::Antialiasing, false);
  setRubberBand(QChartView::VerticalRubberBand);  // Y zooming only
  // Without tracking, Qt sends move events just while a button is down, and the tooltip for the
  // hovered channel would not appear.
  setMouseTracking(true);
}

// A left press inside the plot area moves the cursor when it is visible, and the base class does
// not see the press, so no zoom band starts. With the cursor hidden the same press goes on to
// QChartView.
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

// During a drag the move goes to the cursor alone. Otherwise the Y position is offered for a
// tooltip, and the event still goes to the base class, which needs it for the rubber band and for
// hover events on the curves.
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

// Mirrors mousePressEvent: the release that ends a cursor drag, and the release of the right
// button, are kept from QChartView, which would otherwise act on a press it was never given.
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
// Curves

// Draws the page's points of every visible channel over the plot area, in channel order, as the
// chart's line series draws its own: placed at the plot area's corner, points mapped through the
// channel's X and Y axis ranges, drawn segment by segment with the series' pen and clipped to the
// plot area (half a pixel wider where the area's edges fall between pixels). Each channel's
// mapped segments are kept from paint to paint: a new line maps one point per channel, and only
// a change of the points, the axes or the area maps the page again. A position within
// half the series' hit width (its pen width x 1.42) of a curve is on it: hovering names the
// channel under the mouse, a left click on a curve reports the channel and the position's value.
class TScopeCurves : public QGraphicsItem {
 public:
  TScopeCurves(TScope& scope, QGraphicsItem* parent) : QGraphicsItem(parent), scope_(scope) {
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::LeftButton);
  }

  void setArea(const QRectF& area) {
    // Qt requires this call before the bounding rectangle changes, and boundingRect is derived
    // from size_; otherwise the scene's index keeps the old geometry.
    prepareGeometryChange();
    size_ = area.size();
    setPos(area.topLeft());
  }

  QRectF boundingRect() const override { return QRectF(QPointF(0, 0), size_); }

  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    if (size_.isEmpty()) return;
    QRectF clip(QPointF(0, 0), size_);
    // The fractions widen the clip to whole pixels. At position 10.4 with width 300.3, x1 is 0.4
    // and x2 is the fraction of 300.8, so the left edge moves out by 0.4 and the right edge by
    // 0.8.
    const qreal x1 = pos().x() - int(pos().x());
    const qreal y1 = pos().y() - int(pos().y());
    const qreal x2 = (clip.width() + 0.5) - int(clip.width() + 0.5);
    const qreal y2 = (clip.height() + 0.5) - int(clip.height() + 0.5);
    clip.adjust(-x1, -y1, std::max(x1, x2), std::max(y1, y2));
    painter->save();
    painter->setClipRect(clip);
    painter->setBrush(Qt::NoBrush);
    const std::vector<TScope::Channel>& channels = scope_.channels();
    // Entries are matched to channels by index, so the vector follows the channel count; entries
    // already there keep their mapped segments.
    drawn_.resize(channels.size());
    for (std::size_t k = 0; k < channels.size(); ++k) {
      const TScope::Channel& c = channels[k];
      if (c.points.size() < 2 || !c.series->isVisible()) continue;
      const Mapping m = mapping(c);
      if (!m.valid) continue;
      const QPen pen = c.series->pen();
      // A segment wholly beyond one edge of the clip, by more than the pen reaches, leaves no
      // pixel: it is not handed to the painter.
      const qreal reach = std::max<qreal>(pen.widthF(), 1) + 2;
      const QRectF keep = clip.adjusted(-reach, -reach, reach, reach);
      // A long page (an SD-card import draws whole files) is mapped afresh each time into
      // room shared by the channels, instead of being kept beside its points.
      Drawn* d = &drawn_[k];
      // Above 65536 points the channel's own entry is emptied, which frees its memory, and the
      // scratch entry is used. Setting its count to 0 forces a full mapping, since it may still
      // hold another channel's segments.
      if (c.points.size() > kKeptPoints) {
        *d = Drawn();
        d = &scratch_;
        d->points = 0;
      }
      const std::vector<QLineF>& lines = segments(*d, c.points, m, keep);
      painter->setPen(pen);
      painter->drawLines(lines.data(), static_cast<int>(lines.size()));
    }
    painter->restore();
  }

  // The channels' points were replaced (not only added to): every channel's segments are mapped
  // again at the next paint.
  void pointsReplaced() {
    // A count of 0 makes segments() start over. Its own test looks at no more than the last mapped
    // point, so a replaced page that happens to agree there would keep stale segments.
    for (Drawn& d : drawn_) d.points = 0;  // keeps their room for the next page
  }

  // Qt asks this to find the item under the mouse. Answering true just near a curve lets hover and
  // press events elsewhere in the plot area reach the items below.
  bool contains(const QPointF& point) const override { return channelAt(point) >= 0; }

 protected:
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override { hover(event->pos()); }
  void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override { hover(event->pos()); }
  // Forgetting the channel makes a return to the same curve report it again.
  void hoverLeaveEvent(QGraphicsSceneHoverEvent*) override { hovered_ = -1; }

  // An ignored press is passed on by Qt to the item below, and no release follows for it here. The
  // press position is stored because the click is reported with it, not with the place of the
  // release.
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override {
    pressed_ = event->button() == Qt::LeftButton ? channelAt(event->pos()) : -1;
    if (pressed_ < 0) {
      event->ignore();
      return;
    }
    pressPos_ = event->pos();
    event->accept();
  }

  void mouseReleaseEvent(QGraphicsSceneMouseEvent*) override {
    const int channel = pressed_;
    pressed_ = -1;
    // The channels may have been rebuilt between press and release, so the remembered index is
    // checked again before use.
    if (channel < 0 || static_cast<std::size_t>(channel) >= scope_.channels().size()) return;
    const Mapping m = mapping(scope_.channels()[static_cast<std::size_t>(channel)]);
    if (m.valid) scope_.graphChannelsClick(channel, m.unmap(pressPos_), QCursor::pos());
  }

 private:
  // The chart's mapping of data points into the plot area (its corner at 0, 0).
  struct Mapping {
    bool valid = false;
    qreal minX = 0, minY = 0, deltaX = 0, deltaY = 0, height = 0;
    bool operator==(const Mapping& o) const {
      return valid == o.valid && minX == o.minX && minY == o.minY && deltaX == o.deltaX &&
             deltaY == o.deltaY && height == o.height;
    }
    // Screen Y grows downwards, so values are scaled with a negative factor and shifted by the
    // height. For an axis from -40 to 100 on a height of 280, deltaY is 2: the value -40 lands at
    // 280, the bottom edge, and 100 lands at 0.
    QPointF map(const QPointF& p) const {
      return QPointF((p.x() - minX) * deltaX, (p.y() - minY) * -deltaY + height);
    }
    // Exact inverse of map(), used for hit testing and to turn a click into a data value. It
    // divides by both deltas, so it is called just on a mapping marked valid.
    QPointF unmap(const QPointF& q) const {
      return QPointF(q.x() / deltaX + minX, (height - q.y()) / deltaY + minY);
    }
  };

  // Returns an invalid mapping when the channel has no Y axis or when a range is empty or
  // reversed, which would otherwise divide by zero or mirror the curve. Callers must test valid
  // first.
  Mapping mapping(const TScope::Channel& c) const {
    Mapping m;
    const QValueAxis* x = scope_.axisX();
    const QValueAxis* y = c.axisY;
    if (!y || x->max() <= x->min() || y->max() <= y->min()) return m;
    m.valid = true;
    m.minX = x->min();
    m.minY = y->min();
    m.deltaX = size_.width() / (x->max() - x->min());
    m.deltaY = size_.height() / (y->max() - y->min());
    m.height = size_.height();
    return m;
  }

  // The last visible channel (the one drawn on top) with a curve within the hit width of
  // `point`; -1 when none.
  int channelAt(const QPointF& point) const {
    const std::vector<TScope::Channel>& channels = scope_.channels();
    // Runs backwards because channels are painted in ascending order, so the first hit found is
    // the curve lying on top.
    for (std::size_t k = channels.size(); k-- > 0;) {
      const TScope::Channel& c = channels[k];
      if (c.points.isEmpty() || !c.series->isVisible()) continue;
      const Mapping m = mapping(c);
      if (!m.valid) continue;
      // Half the hit width on either side: a pen 1 pixel wide gives 0.71 pixels.
      const qreal reach = c.series->pen().widthF() * 1.42 / 2;
      // Points stand in X order: start at the last one left of the reach.
      const qreal leftX = m.unmap(QPointF(point.x() - reach, 0)).x();
      auto it = std::lower_bound(c.points.begin(), c.points.end(), leftX,
                                 [](const QPointF& p, qreal x) { return p.x() < x; });
      // One step back from the first point inside the reach, because the segment that starts left
      // of it can still pass under the mouse. At the beginning of the page the index stays at 0.
      qsizetype i = std::max<qsizetype>(0, (it - c.points.begin()) - 1);
      for (; i < c.points.size(); ++i) {
        const QPointF a = m.map(c.points[i]);
        // Points ascend in X, so once a segment starts right of the reach no later one can hit.
        // This keeps the search to a few segments even on a long page.
        if (a.x() > point.x() + reach) break;
        // The last point has no successor and is tested as a segment of zero length.
        const QPointF b = i + 1 < c.points.size() ? m.map(c.points[i + 1]) : a;
        if (distanceToSegment(point, a, b) <= reach) return static_cast<int>(k);
      }
    }
    return -1;
  }

  // One channel's segments as last drawn: the points they were mapped from (how many, and the
  // last of them), the mapping and the clip they were culled by.
  struct Drawn {
    // mapping and keep are what the lines depend on besides the points; a change of either makes
    // the stored lines useless.
    Mapping mapping;
    QRectF keep;
    qsizetype points = 0;
    QPointF lastPoint;  // points[points - 1], as data
    // Start of the next segment, so that appending a point needs no second mapping of the one
    // before it.
    QPointF lastMapped;
    std::vector<QLineF> lines;
  };

  // The segments of `points` under `m`, culled by `keep`. A page that only grew since the last
  // paint (a new line) maps only its new points; anything else maps them all again.
  static const std::vector<QLineF>& segments(Drawn& d, const QList<QPointF>& points,
                                             const Mapping& m, const QRectF& keep) {
    // Lines are reused if something was mapped before, the page did not shrink, mapping and clip
    // are equal, and the point mapped last is still at its index. The list must not be empty,
    // since points[0] and last() are read; paint() calls this with two points or more.
    const bool grown = d.points > 0 && d.points <= points.size() && d.mapping == m &&
                       d.keep == keep && points[d.points - 1] == d.lastPoint;
    if (!grown) {
      d.mapping = m;
      d.keep = keep;
      d.lines.clear();
      // Room for the lines still to come on the page: growing a long vector line by line
      // would copy it at each doubling.
      d.lines.reserve(static_cast<std::size_t>(points.size() + points.size() / 4));
      d.points = 1;
      d.lastMapped = m.map(points[0]);
    }
    for (qsizetype i = d.points; i < points.size(); ++i) {
      const QPointF next = m.map(points[i]);
      // Culled segments are left out, but lastMapped still moves on, so the next segment starts at
      // the right point.
      if (!beyondOneEdge(d.lastMapped, next, keep)) d.lines.emplace_back(d.lastMapped, next);
      d.lastMapped = next;
    }
    d.points = points.size();
    d.lastPoint = points.last();
    return d.lines;
  }

  // Tests for both ends lying beyond the same edge. A segment that passes outside a corner, with
  // its ends beyond different edges, is kept and left to the painter's clip, so no visible segment
  // is dropped.
  static bool beyondOneEdge(const QPointF& a, const QPointF& b, const QRectF& r) {
    return (a.y() > r.bottom() && b.y() > r.bottom()) || (a.y() < r.top() && b.y() < r.top()) ||
           (a.x() < r.left() && b.x() < r.left()) || (a.x() > r.right() && b.x() > r.right());
  }

  // Projects p onto the line and clamps the result to the segment. For p (5, 3) and a segment from
  // (0, 0) to (10, 0), t is 50 / 100 = 0.5, the nearest point is (5, 0) and the distance 3. A zero
  // length gives t = 0, the distance to a.
  static qreal distanceToSegment(const QPointF& p, const QPointF& a, const QPointF& b) {
    const QPointF ab = b - a;
    const qreal length2 = QPointF::dotProduct(ab, ab);
    qreal t = length2 > 0 ? QPointF::dotProduct(p - a, ab) / length2 : 0;
    t = std::clamp<qreal>(t, 0, 1);
    const QPointF d = p - (a + t * ab);
    return std::sqrt(QPointF::dotProduct(d, d));
  }

  // Reports a channel once on entering its curve, not at each mouse move along it.
  void hover(const QPointF& pos) {
    const int channel = channelAt(pos);
    if (channel >= 0 && channel != hovered_) scope_.graphOverChannel(channel);
    hovered_ = channel;
  }

  TScope& scope_;
  QSizeF size_;
  int hovered_ = -1;
  int pressed_ = -1;
  QPointF pressPos_;
  // 65536 points; channels with more are mapped into scratch_ at each paint.
  static constexpr qsizetype kKeptPoints = 1 << 16;
  std::vector<Drawn> drawn_;  // by channel
  Drawn scratch_;
};

// ---------------------------------------------------------------------------------------------
// Scope

TScope::TScope(QWidget* parent) : QWidget(parent) {
  graph_ = new QChart();
  graph_->setTitle(QString());
  // The legend carries each channel's live value: one channel a row at the right, so no name
  // is cut however many channels there are.
  graph_->legend()->setVisible(true);
  graph_->legend()->setAlignment(Qt::AlignRight);
  graph_->legend()->setShowToolTips(true);
  graph_->setAnimationOptions(QChart::NoAnimation);
  axisX_ = new QValueAxis;
  axisX_->setLabelFormat(QStringLiteral("%d"));
  axisX_->setTitleText(QStringLiteral("Datalog line"));
  graph_->addAxis(axisX_, Qt::AlignBottom);
  // Start ranges of the three Y axes. GraphInit and zoomall1Click set the same numbers again, so a
  // change here has to be made there too.
  const double ranges[3][2] = {{-40, 100}, {0, 4096}, {0, 2}};
  const Qt::Alignment sides[3] = {Qt::AlignLeft, Qt::AlignRight, Qt::AlignRight};
  for (int i = 0; i < 3; ++i) {
    axisY_[i] = new QValueAxis;
    axisY_[i]->setRange(ranges[i][0], ranges[i][1]);
    graph_->addAxis(axisY_[i], sides[i]);
  }
  // Graph points carry no unit: the titles say which profile axis a value is scaled on.
  axisY_[0]->setTitleText(QStringLiteral("Axis 1 (scaled value)"));
  axisY_[1]->setTitleText(QStringLiteral("Axis 2 (scaled value)"));
  axisY_[1]->setVisible(false);  // shown while a channel is drawn on it
  axisY_[2]->setVisible(false);  // the labels' axis
  // Just the first Y axis is watched, as a chart zoom changes all vertical axes together. Ranges
  // set by the code under settingAxes_ are skipped, or each reset would rearrange the labels as if
  // the user had zoomed.
  QObject::connect(axisY_[0], &QValueAxis::rangeChanged, this, [this] {
    if (!settingAxes_) graphZoomChanged();
  });

  view_ = new TScopeView(graph_, *this);
  view_->setMinimumSize(320, 200);
  // Over the grid and the axes, as the series would stand; under the labels and the cursor.
  curves_ = new TScopeCurves(*this, graph_);
  curves_->setZValue(4);
  curves_->setArea(graph_->plotArea());
  // Curves, labels and cursor are placed in pixels of the chart, so a new plot area, such as after
  // a resize or a wider legend, means placing them again.
  QObject::connect(graph_, &QChart::plotAreaChanged, this, [this](const QRectF& area) {
    curves_->setArea(area);
    repositionLabels();
  });
  for (QValueAxis* axis : {axisX_, axisY_[0], axisY_[1], axisY_[2]})
    QObject::connect(axis, &QValueAxis::rangeChanged, this, [this] { curvesChanged(); });

  // Slots 0 and 1 are the time and date shown while the scroll bar is dragged; from 2 on, time and
  // date labels alternate. The Z values put labels (20) over the curves (4) and the cursor (30)
  // over both.
  for (int i = 0; i < kLabelCount; ++i) {
    TextLabel label;
    label.item = newLabelItem(graph_);
    label.item->setZValue(20);
    label.item->setVisible(false);
    labels_.push_back(label);
  }
  cursor_ = new QGraphicsLineItem(graph_);
  cursor_->setPen(QPen(QColor(Qt::yellow), 2));
  cursor_->setZValue(30);
  cursor_->setVisible(false);

  GraphScroll_ = new QScrollBar(Qt::Horizontal);
  GraphScroll_->setEnabled(false);
  GraphScroll_->setRange(0, 0);
  GraphScroll_->setPageStep(1);
  GraphZoomMinusButton_ = new QPushButton(QStringLiteral("-"));
  GraphZoomPlusButton_ = new QPushButton(QStringLiteral("+"));
  GraphZoomMinusButton_->setFixedWidth(28);
  GraphZoomPlusButton_->setFixedWidth(28);
  GraphZoomLabel_ = new QLabel(QStringLiteral("Zoom: 1"));
  connectControls();
  ProgressBar_ = new QProgressBar;
  ProgressBar_->setVisible(false);

  GraphPopup_ = new QMenu(this);
  Graphitems1_ = GraphPopup_->addAction(QStringLiteral("Graph toolbar"));
  Graphitems1_->setCheckable(true);
  Hold1_ = GraphPopup_->addAction(QStringLiteral("Hold"));
  Hold1_->setCheckable(true);
  zoomall1_ = GraphPopup_->addAction(QStringLiteral("Zoom all"));
  Cleargraph1_ = GraphPopup_->addAction(QStringLiteral("Clear graph"));
  Exportdatatocsv1_ = GraphPopup_->addAction(QStringLiteral("Export data to csv"));
  ChannelsMenu_ = GraphPopup_->addMenu(QStringLiteral("Channels"));
  // The menu uses triggered, which setChecked does not emit, so the handlers can set the check
  // mark to the real state without calling themselves again.
  QObject::connect(Graphitems1_, &QAction::triggered, this, [this] { Graphitems1Click(); });
  QObject::connect(Hold1_, &QAction::triggered, this, [this] { Hold1Click(); });
  QObject::connect(zoomall1_, &QAction::triggered, this, [this] { zoomall1Click(); });
  QObject::connect(Cleargraph1_, &QAction::triggered, this, [this] { Cleargraph1Click(); });
  QObject::connect(Exportdatatocsv1_, &QAction::triggered, this, [this] {
    if (OnExport_) OnExport_();
  });

  Toolbar_ = new QToolBar;
  Toolbar_->addAction(QStringLiteral("Zoom +"), [this] { GraphZoomPlusButtonClick(); });
  Toolbar_->addAction(QStringLiteral("Zoom -"), [this] { GraphZoomMinusButtonClick(); });
  // The toolbar shares these two actions with the menu, so the check mark of Hold is the same in
  // both.
  Toolbar_->addAction(zoomall1_);
  Toolbar_->addAction(Hold1_);
  Toolbar_->setVisible(false);

  GraphBinaryPopup_ = new TBinaryPopup(this);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(GraphScroll_, 1);
  bottom->addWidget(GraphZoomMinusButton_);
  bottom->addWidget(GraphZoomLabel_);
  bottom->addWidget(GraphZoomPlusButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Toolbar_);
  layout->addWidget(view_, 1);
  layout->addLayout(bottom);
  layout->addWidget(ProgressBar_);

  store_.clear(0);
  // Done last because a range change repaints the curves and repositions labels and cursor, which
  // must exist by then.
  setXRange(0, XAxisMaximum(XAxisJump_, GraphZoomFactor_));
}

TScope::~TScope() = default;

QGraphicsItem* TScope::curveItem() const { return curves_; }

// For points added at the end, or a change of axis or visibility: segments() finds out by itself
// what has to be mapped. Where points are exchanged, curvesReplaced must be called instead.
void TScope::curvesChanged() { curves_->update(); }

void TScope::curvesReplaced() {
  curves_->pointsReplaced();
  curves_->update();
}

// A drag shows just the time and date of the target, and the release loads the page. Arrow keys,
// wheel and clicks on the bar arrive through valueChanged, which is ignored during a drag and
// while UpdateGraphScrollBar sets the bar.
void TScope::connectControls() {
  QObject::connect(GraphScroll_, &QScrollBar::sliderMoved, this,
                   [this](int position) { GraphScrollScroll(true, position); });
  QObject::connect(GraphScroll_, &QScrollBar::sliderReleased, this,
                   [this] { GraphScrollScroll(false, GraphScroll_->value()); });
  QObject::connect(GraphScroll_, &QScrollBar::valueChanged, this, [this](int position) {
    if (!settingBar_ && !GraphScroll_->isSliderDown()) GraphScrollScroll(false, position);
  });
  QObject::connect(GraphZoomMinusButton_, &QPushButton::clicked, this,
                   [this] { GraphZoomMinusButtonClick(); });
  QObject::connect(GraphZoomPlusButton_, &QPushButton::clicked, this,
                   [this] { GraphZoomPlusButtonClick(); });
}

// Replaces the controls made in the constructor by the caller's. Deleting the old ones also drops
// their connections, so connectControls has to run for the new ones. The first four pointers must
// not be null; progress may be, and then the own bar stays. A second call would delete the widgets
// adopted by the first.
void TScope::adoptControls(QScrollBar* scroll, QPushButton* minus, QPushButton* plus,
                           QLabel* zoomLabel, QProgressBar* progress) {
  delete GraphScroll_;
  delete GraphZoomMinusButton_;
  delete GraphZoomPlusButton_;
  delete GraphZoomLabel_;
  GraphScroll_ = scroll;
  GraphZoomMinusButton_ = minus;
  GraphZoomPlusButton_ = plus;
  GraphZoomLabel_ = zoomLabel;
  GraphScroll_->setEnabled(false);
  GraphScroll_->setRange(0, 0);
  GraphScroll_->setPageStep(1);
  GraphZoomLabel_->setText(QStringLiteral("Zoom: %1").arg(GraphZoomFactor_));
  connectControls();
  if (progress) {
    delete ProgressBar_;
    ProgressBar_ = progress;
  }
}

// Stores the profile only; the channels change at the next GraphInit(true). FindGraphNameList_
// gets an entry for every row, drawn or not, so that an index found in it is also the row's index
// in GraphValues_.
void TScope::setGraphPoints(const QStringList& graphValues, const QStringList& visibleGraph,
                            const QString& file, const QStringList& keys) {
  GraphValues_ = graphValues;
  GraphPointKeys_ = keys;
  GraphPointsFile_ = file;
  VisibleGraph_ = visibleGraph;
  FindGraphNameList_.clear();
  GraphEnableCount_ = 0;
  for (const QString& row : GraphValues_) {
    FindGraphNameList_ << GetListField(row, 0).trimmed();
    if (GraphPointDrawn(row)) ++GraphEnableCount_;
  }
}

QStringList TScope::channelNames() const {
  QStringList names;
  for (const Channel& c : channels_) names << c.series->name();
  return names;
}

std::vector<int> TScope::visibleChannels() const {
  std::vector<int> visible;
  for (std::size_t i = 0; i < channels_.size(); ++i)
    if (channels_[i].series->isVisible()) visible.push_back(static_cast<int>(i));
  return visible;
}

// Labels and cursor hold their X as data but stand at pixel positions, so they are placed again
// for the new range.
void TScope::setXRange(double min, double max) {
  settingAxes_ = true;
  axisX_->setRange(min, max);
  settingAxes_ = false;
  repositionLabels();
}

// Puts the axes back to their start ranges and empties the page. With FullInit the channels are
// also rebuilt from the rows given to setGraphPoints; without it the present channels stay and
// lose just their points.
void TScope::GraphInit(bool FullInit) {
  ScrollingActive_ = false;
  settingAxes_ = true;
  axisY_[0]->setRange(-40, 100);
  axisY_[1]->setRange(0, 4096);
  axisY_[2]->setRange(0, 2);
  settingAxes_ = false;
  setXRange(0, XAxisMaximum(XAxisJump_, GraphZoomFactor_));
  if (FullInit) {
    for (TextLabel& label : labels_) {
      label.visible = false;
      label.text.clear();
      label.item->setVisible(false);
    }
    // The channels hold bare pointers to these series, so channels_ must be emptied before
    // anything reads it again.
    graph_->removeAllSeries();  // deletes them
    channels_.clear();
    curvesReplaced();
    // Lets checkGraphPoints report errors once more, now for the new profile.
    conversionShown_ = false;
    for (qsizetype r = 0; r < GraphValues_.size(); ++r) {
      const QString& row = GraphValues_[r];
      if (!GraphPointDrawn(row)) continue;
      // The series gets no points. It supplies the name, pen, visibility and legend entry, while
      // the values go into Channel::points for TScopeCurves.
      auto* s = new QLineSeries;
      s->setName(GetListField(row, 0).trimmed());
      s->setUseOpenGL(false);
      const QColor colour = ReadGraphColour(GetListField(row, 2));
      graph_->addSeries(s);
      // Axis numbers in the profile start at 1: "2" gives index 1. Text without a number converts
      // to 0, becomes -1 and is clamped to the first axis, and numbers above 3 end on the third.
      const int axis = std::clamp(KeepDigits(GetListField(row, 1)).toInt() - 1, 0, 2);
      // Qt attaches an axis just to a series that is already in the chart, so addSeries has to
      // come first.
      s->attachAxis(axisX_);
      s->attachAxis(axisY_[axis]);
      QObject::connect(s, &QLineSeries::visibleChanged, this, [this] { curvesChanged(); });
      // One-pixel lines: wide pens cost the raster engine several times more per point.
      QPen pen = s->pen();
      pen.setWidth(1);
      if (colour.isValid()) pen.setColor(colour);
      s->setPen(pen);
      // Position among the drawn channels, not the profile row. VisibleGraph_ and the legend
      // handlers count the same way; a list shorter than the channels leaves the rest visible.
      const int index = static_cast<int>(channels_.size());
      Channel entry;
      entry.series = s;
      entry.axisY = axisY_[axis];
      if (!VisibleGraph_.isEmpty() && VisibleGraph_.size() >= index + 1)
        s->setVisible(visibilityValue(VisibleGraph_[index]));
      // A row that cannot be parsed still becomes a channel, so later indices do not shift. It has
      // no point, and its error names the place: the third row without a key reads "[GraphPoints]
      // entry 3: " and the message, after the file name if there is one.
      try {
        entry.point = ParseGraphPoint(row);
      } catch (const ConversionError& e) {
        // Where the profile is wrong, not only what.
        QString where = QStringLiteral("[GraphPoints] ") +
                        (r < GraphPointKeys_.size() ? GraphPointKeys_[r]
                                                    : QStringLiteral("entry %1").arg(r + 1));
        if (!GraphPointsFile_.isEmpty()) where = GraphPointsFile_ + QStringLiteral(" ") + where;
        entry.error = where + QStringLiteral(": ") + e.message;
      }
      entry.binary = entry.point && entry.point->isBinary();
      for (QLegendMarker* marker : graph_->legend()->markers(s))
        QObject::connect(marker, &QLegendMarker::clicked, this,
                         [this, index] { graphLegendChannelsItemClick(index, QCursor::pos()); });
      channels_.push_back(std::move(entry));
    }
    fillChannelsMenu();
    axisY_[1]->setVisible(std::any_of(channels_.begin(), channels_.end(), [this](const Channel& c) {
      return c.series->attachedAxes().contains(axisY_[1]);
    }));
  }
  ClearGraphPage();
}

// Rebuilt rather than updated, because the actions hold bare series pointers: after GraphInit
// deletes the series, the old actions must go. setChecked runs before connect, so filling the menu
// toggles nothing.
void TScope::fillChannelsMenu() {
  ChannelsMenu_->clear();
  for (const Channel& c : channels_) {
    QLineSeries* s = c.series;
    QAction* action = ChannelsMenu_->addAction(ChannelBaseName(s->name()));
    action->setCheckable(true);
    action->setChecked(s->isVisible());
    QObject::connect(action, &QAction::toggled, this, [s](bool on) { s->setVisible(on); });
  }
}

// Empties page and store but keeps the channels. The scroll bar is updated at the end, since its
// page count comes from the emptied store.
void TScope::ClearGraphPage() {
  for (Channel& c : channels_) c.points.clear();
  curvesReplaced();
  // Labels an import added would otherwise stand over the next log.
  while (labels_.size() > static_cast<std::size_t>(kLabelCount)) {
    delete labels_.back().item;
    labels_.pop_back();
  }
  // Starts at 2, leaving the two scroll-info labels alone.
  for (std::size_t i = 2; i < labels_.size(); ++i) setLabel(i, 0, 0, QString(), false);
  store_.clear(GraphEnableCount_);
  // zoomReset brings back the ranges from before the zoom, so it has to run before the new X range
  // is set.
  if (graph_->isZoomed()) graph_->zoomReset();
  setXRange(0, XAxisMaximum(XAxisJump_, GraphZoomFactor_));
  log(QStringLiteral("Clear Graph execute"));
  DatalogFileOpen_ = false;
  UpdateGraphScrollBar();
}

// Returns false as long as a channel has no usable point, but shows the collected errors just once
// for each full GraphInit; otherwise every incoming line would raise the same message.
bool TScope::checkGraphPoints() {
  QStringList errors;
  for (const Channel& c : channels_)
    if (!c.point) errors << c.error;
  if (errors.isEmpty()) return true;
  if (!conversionShown_) {
    conversionShown_ = true;
    messageSink().show(MessageKind::Error, errors.join(QLatin1Char('\n')));
  }
  return false;
}

double TScope::CalculateDatapointValue(int Count, const QString& s) const {
  if (Count < 0 || static_cast<std::size_t>(Count) >= channels_.size())
    throw ConversionError{QStringLiteral("No graph point %1").arg(Count)};
  const Channel& c = channels_[static_cast<std::size_t>(Count)];
  if (!c.point) throw ConversionError{c.error};
  // The qualifier is needed: inside the class the plain name means this member function, which
  // hides the free one.
  return brannic::CalculateDatapointValue(*c.point, s);
}

bool TScope::PlotDatalogLine(const QString& line, std::int64_t index, bool addToSeries) {
  return PlotDatalogLine(DatalogFields(line), index, addToSeries);
}

// Converts one line for all channels and stores the values at index. With addToSeries the line
// also goes onto the visible page and into the channel names; the list import passes false and
// does both once at the end. Returns false when a channel could not be converted, though the
// others are stored.
bool TScope::PlotDatalogLine(const DatalogFields& fields, std::int64_t index, bool addToSeries) {
  const bool allConverted = checkGraphPoints();
  const std::size_t channels = channels_.size();
  if (store_.DataLogDataValues.size() < channels) store_.DataLogDataValues.resize(channels);
  const bool onPage = addToSeries && index <= axisX_->max() && index % GraphZoomFactor_ == 0;
  for (std::size_t p = 0; p < channels; ++p) {
    // An unconvertible graph point keeps its place (the sample count and paging) with no value.
    const Channel& c = channels_[p];
    const double value = c.point ? brannic::CalculateDatapointValue(*c.point, fields)
                                 : std::numeric_limits<double>::quiet_NaN();
    auto& values = store_.DataLogDataValues[p];
    const auto at = static_cast<std::size_t>(index);
    if (values.size() == at) {
      values.push_back(value);  // the usual case: the next line
    } else {
      // Fills a gap with 0: with 3 values stored and index 5, entries 3 and 4 become 0 and entry 5
      // gets the value.
      if (values.size() < at + 1) values.resize(at + 1, 0.0);
      values[at] = value;
    }
    if (!c.point) continue;
    if (onPage) channels_[p].points.append(QPointF(static_cast<double>(index), value));
    if (addToSeries) c.series->setName(ChannelNameWithValue(c.series->name(), value, c.binary));
  }
  if (onPage) curvesChanged();
  return allConverted;
}

// Adds a live line as the next sample. With an axis maximum of 100, sample 99 is appended directly
// and sample 100 takes the longer way, as does every line while an earlier page is shown.
void TScope::AddDatalogLineToGraph(const QString& line) {
  const std::int64_t n = store_.sampleCount();
  if (axisX_->max() > static_cast<double>(n)) {
    PlotDatalogLine(line, n);
    PlaceTimeLabels();
    return;
  }
  log(QStringLiteral("extend graph Datavalue->%1Value%2").arg(axisX_->max()).arg(axisX_->max()));
  // Runs before the test below: a bar standing at its end moves on with the new maximum, so the
  // view follows the log. A bar the user moved back keeps its value, and the page on screen is not
  // reloaded.
  UpdateGraphScrollBar();
  PlotDatalogLine(line, n);
  if (GraphScroll_->value() == GraphScroll_->maximum()) UpdateTestData(GraphScroll_->value());
  PlaceTimeLabels();
}

bool TScope::DrawGraphDatafromList(const QStringList& filelist, int LabelStepSize) {
  (void)LabelStepSize;
  const qsizetype count = filelist.size();
  // The maximum lies a tenth above the line count, 1100 for 1000 lines, and is limited to what an
  // int can hold.
  ProgressBar_->setMaximum(static_cast<int>(std::min<qsizetype>(count / 10 + count, 2147483647)));
  ProgressBar_->setVisible(true);
  bool ok = true;
  // The list's size is known: room for every line at once instead of growing line by line.
  if (count > 1) {
    if (store_.DataLogDataValues.size() < channels_.size())
      store_.DataLogDataValues.resize(channels_.size());
    for (auto& values : store_.DataLogDataValues)
      values.reserve(std::max(values.size(), static_cast<std::size_t>(count - 1)));
    store_.GraphDataLabelsTimeText.reserve(store_.GraphDataLabelsTimeText.size() + count - 1);
    store_.GraphDataLabelsDateText.reserve(store_.GraphDataLabelsDateText.size() + count - 1);
  }
  for (qsizetype q = 0; q + 1 < count; ++q) {
    if (q % 1000 == 0) ProgressBar_->setValue(static_cast<int>(q));
    const QString& line = filelist[q];
    const DatalogFields fields(line);
    if (q == 0) CurrentLogStartDate_ = fields.field(1).toString();
    store_.GraphDataLabelsTimeText << fields.field(2).toString();
    store_.GraphDataLabelsDateText << fields.field(1).toString();
    if (!PlotDatalogLine(fields, q, false)) ok = false;
    DatalogLastLineSetpoint_ = line;
  }
  // The channel names show the last drawn line's values.
  if (count > 1)
    for (std::size_t p = 0; p < channels_.size(); ++p) {
      const Channel& c = channels_[p];
      if (c.point && !store_.DataLogDataValues[p].empty())
        c.series->setName(
            ChannelNameWithValue(c.series->name(), store_.DataLogDataValues[p].back(), c.binary));
    }
  // The order matters: the bar's value depends on the new page count, the page on the bar's value,
  // and the label positions on the X range the page sets.
  UpdateGraphScrollBar();
  UpdateTestData(GraphScroll_->value());
  PlaceTimeLabels();
  ProgressBar_->setVisible(false);
  return ok;
}

// Fits the bar to the number of stored samples without loading a page: settingBar_ silences
// valueChanged, so callers that need the page call UpdateTestData themselves.
void TScope::UpdateGraphScrollBar() {
  const int pages = GraphPageCount(store_.sampleCount(), GraphZoomFactor_, XAxisJump_);
  settingBar_ = true;
  if (pages == 0) {
    GraphScroll_->setEnabled(false);
    GraphScroll_->setRange(0, 0);
    GraphScroll_->setValue(0);
    GraphScroll_->setPageStep(0);
  } else {
    // Has to be read before the maximum changes. A bar at 4 of 4 moves to 5 when a page is added,
    // while one at 2 of 4 stays. The disabled bar stands at 0 of 0 and so counts as at the end.
    const bool atEnd = GraphScroll_->value() == GraphScroll_->maximum();
    GraphScroll_->setEnabled(true);
    GraphScroll_->setPageStep(1);
    GraphScroll_->setMaximum(pages);
    if (atEnd || GraphScroll_->value() > pages) GraphScroll_->setValue(pages);
  }
  settingBar_ = false;
}

// Loads a page from the store: sets the X range, then refills each channel's points. Channels
// without a usable graph point are left empty, so their NaN placeholders are never drawn.
void TScope::UpdateTestData(int page) {
  const PageRange range = GraphPageRange(page, XAxisJump_, GraphZoomFactor_);
  setXRange(static_cast<double>(range.min), static_cast<double>(range.max));
  const std::int64_t last = std::min<std::int64_t>(range.max, store_.sampleCount() - 1);
  for (std::size_t p = 0; p < channels_.size(); ++p) {
    QList<QPointF>& points = channels_[p].points;
    points.clear();
    if (p < store_.DataLogDataValues.size() && channels_[p].point) {
      const auto& values = store_.DataLogDataValues[p];
      const std::int64_t end =
          std::min<std::int64_t>(last, static_cast<std::int64_t>(values.size()) - 1);
      // Number of steps plus one for the first line: from 0 to 99 with factor 3 that is 99 / 3 + 1
      // = 34 points.
      points.reserve(static_cast<qsizetype>(
          std::max<std::int64_t>(0, (end - range.min) / GraphZoomFactor_ + 1)));
      for (std::int64_t x = range.min; x <= end; x += GraphZoomFactor_)
        points.append(QPointF(static_cast<double>(x), values[static_cast<std::size_t>(x)]));
    }
  }
  curvesReplaced();
}

// Stores the label's data position and places it in pixels, with y on axis 3. Position and text
// are kept even when it is hidden, so that it can be shown again from them. Hidden labels are not
// placed, which is why repositionLabels can skip them.
void TScope::setLabel(std::size_t i, double x, double y, const QString& text, bool visible) {
  TextLabel& label = labels_[i];
  label.x = x;
  label.y = y;
  label.text = text;
  label.visible = visible;
  label.item->setText(text);
  label.item->setVisible(visible);
  if (visible) {
    const QRectF area = graph_->plotArea();
    const double xr = axisX_->max() - axisX_->min();
    const double yr = axisY_[2]->max() - axisY_[2]->min();
    if (xr > 0 && yr > 0) {
      const double px = area.left() + (x - axisX_->min()) / xr * area.width();
      const double py = area.bottom() - (y - axisY_[2]->min()) / yr * area.height();
      // An item's position is its top left corner, so the text is raised by its own height to
      // stand on the given y.
      label.item->setPos(px, py - label.item->boundingRect().height());
    }
  }
}

// Appends a label after the fixed ones; ClearGraphPage deletes it again. It must be in labels_
// before setLabel is called, which addresses labels by index.
void TScope::addTextLabel(double x, double y, const QString& text) {
  TextLabel label;
  label.item = newLabelItem(graph_);
  label.item->setZValue(20);
  labels_.push_back(label);
  setLabel(labels_.size() - 1, x, y, text, true);
}

// Shows ready-made points without touching the store, so the next UpdateTestData replaces them.
// Each list must ascend in X, because channelAt searches it by halves. Channels without a list
// become empty.
void TScope::setChannelPoints(const std::vector<QList<QPointF>>& points, double xMax) {
  setXRange(0, xMax);
  for (std::size_t p = 0; p < channels_.size(); ++p)
    channels_[p].points = p < points.size() ? points[p] : QList<QPointF>();
  curvesReplaced();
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

// Position i uses slots 2 + 2i for the time and 3 + 2i for the date, so five positions fill slots
// 2 to 11. A negative position hides its pair. While the bar is dragged nothing is placed, as the
// scroll-info labels are showing.
void TScope::PlaceTimeLabels() {
  if (ScrollingActive_) return;
  const std::vector<std::int64_t> xs =
      TimeLabelPositions(axisX_->min(), axisX_->max(), store_.sampleCount(), GraphZoomFactor_);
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
    // value() gives an empty text for a line without a stored time, where plain indexing would be
    // out of bounds.
    setLabel(time, static_cast<double>(x), kTimeY, store_.GraphDataLabelsTimeText.value(index),
             true);
    setLabel(date, static_cast<double>(x), kDateY, store_.GraphDataLabelsDateText.value(index),
             true);
  }
}

// While tracking, the curves stay as they are and only the time and date of the line at the bar's
// position appear. Without tracking, the two info labels are hidden and the page is loaded.
void TScope::GraphScrollScroll(bool tracking, int position) {
  const double min = axisX_->min();
  const double max = axisX_->max();
  if (tracking) {
    if (!ScrollingActive_) {
      for (std::size_t i = 2; i < labels_.size(); ++i)
        setLabel(i, labels_[i].x, labels_[i].y, labels_[i].text, false);
      ScrollingActive_ = true;
    }
    const auto line =
        static_cast<qsizetype>(static_cast<std::int64_t>(position) * XAxisJump_ * GraphZoomFactor_);
    // A tenth of the page in from the left edge: on an axis from 200 to 300 the labels stand at
    // 210.
    const double x = std::floor((max - min) * 0.1) + min;
    setLabel(0, x, kTimeY, store_.GraphDataLabelsTimeText.value(line), true);
    setLabel(1, x, kDateY, store_.GraphDataLabelsDateText.value(line), true);
    return;
  }
  setLabel(0, labels_[0].x, kTimeY, labels_[0].text, false);
  setLabel(1, labels_[1].x, kDateY, labels_[1].text, false);
  UpdateTestData(position);
  // Has to be cleared before PlaceTimeLabels, which returns at once while it is set.
  ScrollingActive_ = false;
  PlaceTimeLabels();
}

// The factor must be at least 1, because lines are picked with index % factor and the page loop
// advances by it. The page count changes with it, so bar, page and labels are redone in that
// order.
void TScope::setZoomFactor(int factor) {
  GraphZoomFactor_ = factor;
  GraphZoomLabel_->setText(QStringLiteral("Zoom: %1").arg(GraphZoomFactor_));
  UpdateGraphScrollBar();
  UpdateTestData(GraphScroll_->value());
  PlaceTimeLabels();
}

void TScope::GraphZoomPlusButtonClick() { setZoomFactor(GraphZoomFactor_ + 1); }

void TScope::GraphZoomMinusButtonClick() {
  // Stops at 1, which draws every line.
  setZoomFactor(GraphZoomFactor_ > 1 ? GraphZoomFactor_ - 1 : GraphZoomFactor_);
}

// A chart zoom also scales the labels' axis. Putting it back to 0 to 2 keeps the label rows at
// their height, and settingAxes_ marks the change as the code's own.
void TScope::graphZoomChanged() {
  settingAxes_ = true;
  axisY_[2]->setRange(0, 2);
  settingAxes_ = false;
  AdjustNumberOfLabelsToScreen();
}

// Shows up to five label pairs spread over the page, taking for each limit the first label with
// text beyond it together with the next slot. For a range of 0 to 100 the step is 20 and the
// offset 10, giving the limits 10, 30, 50, 70 and 90. Ranges up to 10 use a step of 0, so all five
// passes choose the same pair.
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

// Besides answering, it leaves the channel's bit names in BinaryCommastring_ for FillBinaryView.
// The name is looked up without its live value, and if rows share a name the first one decides.
bool TScope::IsBinaryChannel(int i) {
  if (i < 0 || i >= channelCount()) return false;
  const QString name = ChannelBaseName(channel(i)->name());
  const qsizetype at = FindGraphNameList_.indexOf(name);
  if (at < 0) return false;
  const QString row = GraphValues_.value(at);
  const QString bits = GetListField(row, 7);
  if (GetListField(row, 6).trimmed() != QLatin1String("100") || bits.isEmpty()) return false;
  BinaryCommastring_ = bits;
  return true;
}

// Relies on IsBinaryChannel having just returned true for the same channel, since the names come
// from BinaryCommastring_. Names and bits are paired from the front of both; names after the 16th
// are ignored, and fewer names give fewer rows.
void TScope::FillBinaryView(int v) {
  BinaryGraphList_.clear();
  const QStringList names = BinaryCommastring_.split(QLatin1Char(','));
  const QString bits = IntToBitString(v, 16);
  for (int i = 0; i < names.size() && i < 16; ++i)
    BinaryGraphList_ << bits[i] + QStringLiteral("   ") + names[i];
  GraphBinaryPopup_->setLines(BinaryGraphList_);
  log(QStringLiteral("Binary value ") + bits);
}

// Shows the bits of the last point on the page, so at least two points must be there. A value of
// -1 stands for no reading and opens nothing.
void TScope::graphLegendChannelsItemClick(int channel, const QPoint& globalPos) {
  if (channel < 0 || channel >= channelCount()) return;
  const QList<QPointF>& points = channelPoints(channel);
  if (points.size() < 2 || !IsBinaryChannel(channel)) return;
  const double value = points.last().y();
  if (value == -1) return;
  FillBinaryView(static_cast<int>(value));
  GraphBinaryPopup_->move(globalPos);
  GraphBinaryPopup_->show();
}

void TScope::graphChannelsClick(int channel, const QPointF& point, const QPoint& globalPos) {
  if (!IsBinaryChannel(channel)) return;
  // The value comes from the pressed position, not from a stored sample, and is cut to a whole
  // number: 5.8 shows the bits of 5.
  FillBinaryView(static_cast<int>(point.y()));
  GraphBinaryPopup_->move(globalPos);
  GraphBinaryPopup_->show();
}

// An empty result means no tooltip. y is a value on the first Y axis, as viewToData delivers it.
QString TScope::graphCustomMouseHitLabel(double y) {
  if (!IsBinaryChannel(CurrentChannelindex_)) return {};
  return BinaryText16(y, QStringLiteral("  "));
}

double TScope::ChannelValueAt(int channel, int x) {
  if (channel < 0 || channel >= channelCount() || x < 0) return -1;
  const QList<QPointF>& points = channelPoints(channel);
  if (x >= points.size()) return -1;
  const double y = points[x].y();
  log(QStringLiteral("Get Y-value"));
  log(QStringLiteral("XPoint %1 YPoint %2").arg(x).arg(QString::number(y, 'f', 2)));
  return y;
}

// Writes the values at the cursor into the legend names, in place of the live ones. Hidden
// channels and those returning -1 keep their name; the next plotted live line overwrites it again.
void TScope::ShowCursorValues(int x) {
  for (int i = 0; i < channelCount(); ++i) {
    const Channel& c = channels_[static_cast<std::size_t>(i)];
    QLineSeries* s = c.series;
    if (!s->isVisible()) continue;
    const double value = ChannelValueAt(i, x);
    if (value == -1) continue;
    s->setName(ChannelNameWithValue(s->name(), value, c.binary));
  }
}

void TScope::graphCursorsPositionChange(double x) {
  setCursorX(x);
  ShowCursorValues(static_cast<int>(std::trunc(x)));
}

// The position survives hiding. It is placed again on showing, because repositionLabels leaves a
// hidden cursor where it was.
void TScope::setCursorVisible(bool visible) {
  cursorVisible_ = visible;
  cursor_->setVisible(visible);
  if (visible) setCursorX(cursorX_);
}

void TScope::setCursorX(double x) {
  // Stored before the range is checked, so a position set while the axis is empty takes effect at
  // the next repositioning.
  cursorX_ = x;
  const QRectF area = graph_->plotArea();
  const double xr = axisX_->max() - axisX_->min();
  if (xr <= 0) return;
  const double px = area.left() + (x - axisX_->min()) / xr * area.width();
  cursor_->setLine(px, area.top(), px, area.bottom());
}

// Goes from view to scene to chart coordinates and then reverses the placement done in setLabel. Y
// is always read on the first axis, whichever axis a channel uses. Positions outside the plot area
// give values beyond the ranges, and an empty area gives (0, 0).
QPointF TScope::viewToData(const QPoint& viewPos) const {
  const QPointF scenePos = view_->mapToScene(viewPos);
  const QPointF chartPos = graph_->mapFromScene(scenePos);
  const QRectF area = graph_->plotArea();
  if (area.width() <= 0 || area.height() <= 0) return {};
  const double x =
      axisX_->min() + (chartPos.x() - area.left()) / area.width() * (axisX_->max() - axisX_->min());
  const double y = axisY_[0]->min() + (area.bottom() - chartPos.y()) / area.height() *
                                          (axisY_[0]->max() - axisY_[0]->min());
  return {x, y};
}

void TScope::graphContextPopup(const QPoint& globalPos) {
  // Refilled at each opening, so the check marks show the channels' present visibility.
  fillChannelsMenu();
  GraphPopup_->popup(globalPos);
}

void TScope::Graphitems1Click() {
  Toolbar_->setVisible(!Toolbar_->isVisible());
  Graphitems1_->setChecked(Toolbar_->isVisible());
}

// Hold stops just the painting of the view; lines are still converted and stored. When updates are
// enabled again Qt repaints the view, so what arrived meanwhile appears at once.
void TScope::Hold1Click() {
  Hold_ = !Hold_;
  Hold1_->setChecked(Hold_);
  view_->setUpdatesEnabled(!Hold_);
}

// Undoes zoom and hold and reloads the page at the bar's position; the zoom factor stays. The
// chart's zoom is reset first, so the ranges set after it are the ones that remain.
void TScope::zoomall1Click() {
  if (graph_->isZoomed()) graph_->zoomReset();
  settingAxes_ = true;
  axisY_[0]->setRange(-40, 100);
  axisY_[1]->setRange(0, 4096);
  axisY_[2]->setRange(0, 2);
  settingAxes_ = false;
  // A held view would not show the result, so the hold is released through its own handler, which
  // also corrects the check mark.
  if (Hold_) Hold1Click();
  UpdateTestData(GraphScroll_->value());
  PlaceTimeLabels();
}

}  // namespace brannic
