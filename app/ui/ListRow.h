// A list row's first line: a name that gives way (elided, whole in its tooltip) and, at the
// right, the row's buttons at their full width. However long the name, the buttons stay in the
// row and in the window.
#pragma once

#include <QWidget>

class QHBoxLayout;
class QPushButton;

namespace ui {

class ElidedLabel;

class ListRow : public QWidget {
  Q_OBJECT
 public:
  explicit ListRow(const QString& title, QWidget* parent = nullptr);

  ElidedLabel* title() const { return title_; }
  // Appends a button at the right end; the row takes ownership.
  QPushButton* addButton(QPushButton* b);

 private:
  ElidedLabel* title_;
  QHBoxLayout* line_;
};

// name as a part of a sentence or a title: at most max characters, the rest "…" (whole
// graphemes, so an emoji or an accented letter is never cut in two). The default keeps even
// wide letters on one line of a dialog's title.
QString shortName(const QString& name, int max = 24);

}  // namespace ui
