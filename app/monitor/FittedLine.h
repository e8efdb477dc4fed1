// A one-line label that fits its text to the width it is given: the font shrinks to 80 % of its
// size, then the text is cut with an ellipsis. Refitted on every resize, so a line set before
// the first layout (a panel built while connected) is not cut to the default width.
#pragma once

#include <QLabel>

class FittedLine : public QLabel {
  Q_OBJECT
 public:
  explicit FittedLine(QFont font, QWidget* parent = nullptr);
  void setLine(const QString& line);
  QString line() const { return line_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void fit();
  QFont base_;
  QString line_;
};
