/*
 * Draws two rate curves whose motion is computed from the scheduler's clock at the moment of
 * painting. New points store a start and a target list, and shown() blends them by the time
 * elapsed. The ticker merely asks for repaints while the widget is visible, so no animation state
 * advances between frames. Painting, the live dots and the next glide all read the same blended
 * values, which keeps them in step.
 */
#include "app/monitor/BandwidthChartView.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/NorvaneStyle.h"

namespace {

// No segments give an empty path, which paints nothing. The closed form drops from the last point
// to the bottom edge, runs back under the first point and closes, giving the area below the curve.
QPainterPath curve(const QList<double>& points, const QRectF& rect, bool closed) {
  QPainterPath p;
  ChartGeometry::Spline s = ChartGeometry::sparkline(points, rect);
  if (s.segments.isEmpty()) return p;
  p.moveTo(s.start);
  for (const ChartGeometry::Segment& seg : s.segments) p.cubicTo(seg.c1, seg.c2, seg.to);
  if (closed) {
    p.lineTo(s.segments.last().to.x(), rect.bottom());
    p.lineTo(s.start.x(), rect.bottom());
    p.closeSubpath();
  }
  return p;
}

}  // namespace

BandwidthChartView::BandwidthChartView(Scheduler& scheduler, int chartHeight, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      height_(chartHeight),
      ticker_(scheduler, [this] { frame(); }) {
  // Without tracking, Qt sends move events only while a button is held, and hovering would go
  // unnoticed.
  setMouseTracking(true);
  setFixedHeight(chartHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The rounded corners are left unpainted, so Qt must keep drawing what lies behind the widget.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Blends each value by the eased share of the 450 ms glide: from 0.2 to 0.6 at an eased 0.5 gives
// 0.4. The initial glideStart_ of -450 puts a fresh chart past its glide.
AnimatableVector BandwidthChartView::shown(const Series& s) const {
  const double t =
      ChartGeometry::easeOut(double(scheduler_.elapsedMs() - glideStart_) / double(kGlideMs));
  if (t >= 1) return s.to;
  AnimatableVector step = s.to - s.from;
  if (step.values.size() != s.from.values.size()) return s.to;  // lengths differ: no glide
  step.scale(t);
  return s.from + step;
}

void BandwidthChartView::setPoints(const QList<double>& inPoints, const QList<double>& outPoints) {
  // Compares with the targets, not the drawn values, so handing in the same history again during a
  // glide does not restart it.
  if (inPoints == in_.to.values && outPoints == out_.to.values) return;
  // Glide on from wherever the curves are drawn now, so a sample mid-glide does not jump.
  in_ = {shown(in_), {inPoints}};
  // Both shown() calls must come before glideStart_ is reset; after it they would return the old
  // starting values and the curves would jump back.
  out_ = {shown(out_), {outPoints}};
  glideStart_ = scheduler_.elapsedMs();
  if (isVisible()) ticker_.start();
  update();
}

// Emits nothing, so the owner can set the sample without getting its own change back. The mouse
// handlers emit the signal themselves.
void BandwidthChartView::setHoverSample(std::optional<int> sample) {
  if (hover_ == sample) return;
  hover_ = sample;
  update();
}

QRectF BandwidthChartView::plotRect() const {
  const double h = std::max<double>(height() - 2 * kInset, 1);
  return {0, kInset, plotWidth(), h};
}

std::pair<QPointF, QPointF> BandwidthChartView::liveDotCentres() const {
  const QList<double> in = shown(in_).values, out = shown(out_).values;
  const QRectF plot = plotRect();
  // The heights are relative to the plot, hence the added plot.top(). An empty list places its dot
  // as for the value 0.
  const auto [inY, outY] = ChartGeometry::liveDotYs(in.isEmpty() ? 0 : in.last(),
                                                    out.isEmpty() ? 0 : out.last(), plot.height());
  return {{plot.right(), plot.top() + inY}, {plot.right(), plot.top() + outY}};
}

double BandwidthChartView::pulse() const {
  // 0 → 1 → 0 over two pulse lengths, eased in and out each way.
  const qint64 t = (scheduler_.elapsedMs() - pulseStart_) % (2 * kPulseMs);
  // Rises for 1100 ms and falls for the next 1100: t = 550 and t = 1650 both give 0.5.
  const double half = t < kPulseMs ? double(t) / kPulseMs : double(2 * kPulseMs - t) / kPulseMs;
  return ChartGeometry::easeInOut(half);
}

void BandwidthChartView::frame() { update(); }

void BandwidthChartView::showEvent(QShowEvent*) {
  pulseStart_ = scheduler_.elapsedMs();
  // The pulse has no end, so the ticker runs until the widget is hidden, and setPoints need not
  // start it for a hidden chart.
  ticker_.start();
}

void BandwidthChartView::hideEvent(QHideEvent*) { ticker_.stop(); }

void BandwidthChartView::mouseMoveEvent(QMouseEvent* e) {
  const int i = ChartGeometry::sampleIndex(e->position().x(), plotWidth(),
                                           static_cast<int>(in_.to.values.size()));
  if (hover_ != i) {
    setHoverSample(i);
    emit hoverSampleChanged(i);
  }
}

void BandwidthChartView::leaveEvent(QEvent*) {
  if (!hover_) return;
  setHoverSample(std::nullopt);
  emit hoverSampleChanged(std::nullopt);
}

void BandwidthChartView::paintEvent(QPaintEvent*) {
  using namespace NorvaneStyle::Palette;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width(), h = height();
  QPainterPath frame;
  frame.addRoundedRect(QRectF(0, 0, w, h), 10, 10);
  p.fillPath(frame, chartBg());
  // Cuts the areas and the full-height hover line off at the rounded corners.
  p.setClipPath(frame);

  const QList<double> in = shown(in_).values, out = shown(out_).values;
  const double pw = plotWidth();
  const QRectF plot = plotRect();
  auto area = [&](const QList<double>& pts, QColor c, double alpha) {
    QLinearGradient g(0, plot.top(), 0, plot.bottom());
    c.setAlphaF(alpha);
    g.setColorAt(0, c);
    c.setAlphaF(0);
    g.setColorAt(1, c);
    p.fillPath(curve(pts, plot, true), g);
  };
  // Both areas go down before either line, so no fill tints a curve.
  area(in, chartIn(), 0.28);
  area(out, chartOut(), 0.22);
  auto stroke = [&](const QList<double>& pts, const QColor& c) {
    QPen pen(c, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.strokePath(curve(pts, plot, false), pen);
  };
  stroke(in, chartIn());
  stroke(out, chartOut());

  const auto [inDot, outDot] = liveDotCentres();
  const double k = pulse();
  auto dot = [&](QColor c, QPointF at) {
    QColor halo = c;
    // As k goes from 0 to 1 the halo grows from radius 3 to 9 and fades from 0.45 to nothing.
    halo.setAlphaF(0.45 * (1 - k));
    const double r = kDotRadius * (1 + 2 * k);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(at, r, r);
    p.setBrush(c);
    p.drawEllipse(at, kDotRadius, kDotRadius);
  };
  dot(chartIn(), inDot);
  dot(chartOut(), outDot);

  // With fewer than two samples the division by size - 1 would have no meaning. With 60 samples on
  // a plot 280 wide, sample 59 lies at x = 280, the end of the curve.
  if (hover_ && in_.to.values.size() >= 2) {
    const double x = pw * double(*hover_) / double(in_.to.values.size() - 1);
    p.fillRect(QRectF(x, 0, 1, h), QColor(255, 255, 255, qRound(255 * 0.35)));
  }
}
