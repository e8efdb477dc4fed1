// The two-minute rate chart of the bandwidth panel: received and sent rates as smooth curves
// over soft filled areas, a pulsing live dot at the newest value of each, and, while the
// pointer is over it, a line at the sample under the pointer, reported to the panel.
//
// A new history glides into place (ease-out, 0.45 s) and the dots pulse (1.1 s each way), both
// on the Scheduler's clock.
#pragma once

#include <QWidget>
#include <optional>

#include "app/monitor/ChartGeometry.h"
#include "app/monitor/Ticker.h"

class BandwidthChartView : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kGlideMs = 450;
  static constexpr qint64 kPulseMs = 1100;
  static constexpr double kTrailing = 10;  // the curves end this far before the right edge
  static constexpr double kDotRadius = 3;
  // The curves keep this far from the top and bottom edges, so a line at 0 or at the peak is
  // drawn whole and the live dots at its ends stay clear of the rounded corners.
  static constexpr double kInset = kDotRadius + 1;

  BandwidthChartView(Scheduler& scheduler, int chartHeight, QWidget* parent = nullptr);

  // Points scaled 0..1, oldest first.
  void setPoints(const QList<double>& inPoints, const QList<double>& outPoints);
  void setHoverSample(std::optional<int> sample);
  std::optional<int> hoverSample() const { return hover_; }
  double plotWidth() const { return std::max<double>(width() - kTrailing, 1); }
  QRectF plotRect() const;
  // Where the received and the sent live dot are centred for the values drawn now.
  std::pair<QPointF, QPointF> liveDotCentres() const;
  // The values drawn now (mid-glide they lie between the old and the new history).
  QList<double> shownIn() const { return shown(in_).values; }

  QSize sizeHint() const override { return {290, height_}; }
  QSize minimumSizeHint() const override { return {120, height_}; }

 signals:
  // The pointer moved onto another sample, or left the chart (none).
  void hoverSampleChanged(std::optional<int> sample);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  struct Series {
    AnimatableVector from, to;
  };
  AnimatableVector shown(const Series& s) const;
  double pulse() const;
  void frame();

  Scheduler& scheduler_;
  int height_;
  Series in_, out_;
  qint64 glideStart_ = -kGlideMs;
  qint64 pulseStart_ = 0;
  std::optional<int> hover_;
  Ticker ticker_;
};
