// A rounded card on the window's background, holding rows separated by hairlines (a list, a
// form's group), and the notice a window shows in place of its content (a symbol over a line,
// and one action).
#pragma once

#include <QFrame>
#include <QPixmap>
#include <functional>

class QLayout;
class QVBoxLayout;

namespace ui {

class Card : public QFrame {
 public:
  explicit Card(QWidget* parent = nullptr);
  // Adds a row under a hairline (none above the first); rows are replaced as a whole.
  void addRow(QWidget* row);
  // The same for content given as a layout, with the card's row padding.
  void addRow(QLayout* row);
  void clear();
  int rows() const { return rows_; }
  // The card's own column, for a card that lays out its rows itself.
  QVBoxLayout* column() const { return layout_; }

 private:
  QVBoxLayout* layout_;
  int rows_ = 0;
};

// A thin rule between groups of rows, in the window text colour at a faint strength.
QFrame* hairline(QWidget* parent = nullptr);

// A widget holding content with the card's row padding.
QWidget* rowWidget(QLayout* content);

// A card with symbol over text (the label "notice") and, when onAction is given, a button
// actionText (objectName actionName) that calls it.
Card* notice(const QPixmap& symbol, const QString& text, const QString& actionText,
             const QString& actionName, const std::function<void()>& onAction, QWidget* parent);

}  // namespace ui
