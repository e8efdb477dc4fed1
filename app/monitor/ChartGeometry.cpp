/*
 * Turns chart values into positions: places for the two live dots, the sample under the pointer,
 * the cubic segments of a sparkline and the progress of an animation. The functions keep no state
 * and work on their arguments alone. AnimatableVector supplies the sums, differences and scaling
 * needed to move from one list of points to another, with its operators sharing one
 * element-by-element helper.
 */
#include "app/monitor/ChartGeometry.h"

#include <algorithm>
#include <cmath>

namespace {
// With unequal lengths the longer list is returned as it is, whichever side it is on and whatever
// op is. Subtracting 5 values from 3 therefore gives the 5 values themselves, not their negatives.
template <class Op>
AnimatableVector combine(const AnimatableVector& a, const AnimatableVector& b, Op op) {
  if (a.values.size() == b.values.size()) {
    AnimatableVector r = a;
    for (qsizetype i = 0; i < r.values.size(); ++i) r.values[i] = op(a.values[i], b.values[i]);
    return r;
  }
  return a.values.size() < b.values.size() ? b : a;
}
}  // namespace

AnimatableVector AnimatableVector::operator+(const AnimatableVector& b) const {
  return combine(*this, b, std::plus<double>());
}
AnimatableVector AnimatableVector::operator-(const AnimatableVector& b) const {
  return combine(*this, b, std::minus<double>());
}
AnimatableVector& AnimatableVector::operator+=(const AnimatableVector& b) {
  return *this = *this + b;
}
AnimatableVector& AnimatableVector::operator-=(const AnimatableVector& b) {
  return *this = *this - b;
}
void AnimatableVector::scale(double k) {
  for (double& v : values) v *= k;
}
double AnimatableVector::magnitudeSquared() const {
  double sum = 0;
  for (double v : values) sum += v * v;
  return sum;
}

namespace ChartGeometry {

std::pair<double, double> liveDotYs(double a, double b, double h) {
  const double inY = (1 - a) * h, outY = (1 - b) * h;
  if (std::abs(outY - inY) >= kDotGap) return {inY, outY};
  // Dots too close are spread evenly about their midpoint. With a 0.5, b 0.52 and h 100 the y
  // values are 50 and 48, so lo is 45.5 and hi 52.5; y grows downwards, so the larger b gets 45.5.
  double lo = (inY + outY) / 2 - kDotGap / 2;
  double hi = lo + kDotGap;
  const double maxY = h - kDotMargin;
  // A pair over the edge is shifted whole, which keeps the gap: -3.5 and 3.5 become 3 and 10.
  if (lo < kDotMargin) {
    hi += kDotMargin - lo;
    lo = kDotMargin;
  }
  if (hi > maxY) {
    lo -= hi - maxY;
    hi = maxY;
  }
  return inY <= outY ? std::pair{lo, hi} : std::pair{hi, lo};
}

int sampleIndex(double x, double width, int count) {
  if (count < 2 || !(width > 0)) return 0;
  const double i = std::round(x / width * (count - 1));  // halves away from zero
  if (!(i > 0)) return 0;                                // also NaN
  // The limit is applied while the value is still a double, because casting one beyond the range
  // of int is undefined.
  return static_cast<int>(std::min<double>(i, count - 1));
}

Spline sparkline(const QList<double>& points, const QRectF& rect) {
  Spline s;
  const qsizetype n = points.size();
  if (n < 2) return s;
  // Indexes past either end give the end point itself, so the first and last segments need no
  // special case. Values grow upwards from the bottom of rect.
  auto P = [&](qsizetype i) {
    i = std::clamp<qsizetype>(i, 0, n - 1);
    return QPointF(rect.left() + double(i) / double(n - 1) * rect.width(),
                   rect.bottom() - points[i] * rect.height());
  };
  s.start = P(0);
  for (qsizetype k = 0; k + 1 < n; ++k) {
    s.segments.append(
        Segment{P(k) + (P(k + 1) - P(k - 1)) / 6.0, P(k + 1) - (P(k + 2) - P(k)) / 6.0, P(k + 1)});
  }
  return s;
}

double easeOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return 1 - (1 - t) * (1 - t) * (1 - t);
}

double easeInOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // Two cubic halves that meet at 0.5: t 0.25 gives 0.0625 and t 0.75 gives 0.9375.
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

}  // namespace ChartGeometry
