// The geometry of the bandwidth chart, apart from any drawing: where the live dots sit, which
// sample lies under the pointer, the Catmull-Rom segments of a sparkline, and the vector of
// points that a curve interpolates when a new history arrives.
#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <utility>

// A list of values with the arithmetic an animation interpolates with. Lists of different
// lengths give the longer operand unchanged.
struct AnimatableVector {
  QList<double> values;

  static AnimatableVector zero() { return {}; }
  AnimatableVector operator+(const AnimatableVector& b) const;
  AnimatableVector operator-(const AnimatableVector& b) const;
  AnimatableVector& operator+=(const AnimatableVector& b);
  AnimatableVector& operator-=(const AnimatableVector& b);
  void scale(double k);
  double magnitudeSquared() const;
  bool operator==(const AnimatableVector&) const = default;
};

namespace ChartGeometry {

constexpr double kDotGap = 7.0;
constexpr double kDotMargin = 3.0;

// The y of the received and sent live dots: at the curves' ends, spread apart when closer than
// 7 points, kept inside the chart.
std::pair<double, double> liveDotYs(double inValue, double outValue, double height);

// The sample under a pointer at x (from the leading edge) over a plot width of samples.
int sampleIndex(double x, double width, int count);

// One cubic segment of a sparkline.
struct Segment {
  QPointF c1, c2, to;
};
struct Spline {
  QPointF start;
  QList<Segment> segments;  // empty for fewer than two points
};
// Points scaled 0..1 (not clamped) across rect, through every point.
Spline sparkline(const QList<double>& points, const QRectF& rect);

// Ease-out progress of t in [0, 1].
double easeOut(double t);
double easeInOut(double t);

}  // namespace ChartGeometry
