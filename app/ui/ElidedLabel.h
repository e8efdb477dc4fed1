// One line of text that never pushes its neighbours away: when it has less room than its text,
// it ends in "…" and the whole text is its tooltip. For names and other text that comes from
// the user or the service, whose length nobody chose. Plain text only.
#pragma once

#include <QLabel>

namespace ui {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr,
                       Qt::TextElideMode mode = Qt::ElideRight);

  // Hides QLabel::setText so the tooltip follows the text.
  void setText(const QString& text);
  // The text as drawn at the current width.
  QString shownText() const;
  bool isElided() const { return shownText() != text(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void updateTip();
  Qt::TextElideMode mode_;
};

}  // namespace ui
