// One rate of the bandwidth panel: a round arrow and the figure, in a width reserved for the
// widest figure, so the row never shifts as the digits change. A new figure rolls in from
// below while the old one leaves upwards (ease-out, 0.35 s, on the Scheduler's clock).
#pragma once

#include <QWidget>

#include "app/monitor/Ticker.h"

class RateLabel : public QWidget {
  Q_OBJECT
 public:
  enum class Direction { down, up };
  static constexpr qint64 kRollMs = 350;
  RateLabel(Direction d, QColor color, Scheduler& scheduler, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont figureFont() const;
  void drawFigure(QPainter& p, const QString& text, double dy, double opacity);
  Direction dir_;
  QColor color_;
  QString text_;
  QString previous_;
  qint64 rollStart_ = -kRollMs;
  Ticker ticker_;
};
