// One rate of the bandwidth panel: a round arrow and the figure, in a width reserved for the
// widest figure, so the row never shifts as the digits change.
#pragma once

#include <QWidget>

class RateLabel : public QWidget {
  Q_OBJECT
 public:
  enum class Direction { down, up };
  RateLabel(Direction d, QColor color, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont figureFont() const;
  Direction dir_;
  QColor color_;
  QString text_;
};
