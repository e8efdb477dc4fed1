// The scrolling part of a window whose buttons stay fixed below it. A window fitted to its screen
// (ui::adoptWindow) grows until its page shows all of its content and shrinks back with it; only
// what the screen has no room for scrolls. Sideways it never scrolls: the content takes the
// page's width.
#pragma once

#include <QScrollArea>

namespace ui {

class ScrollPage : public QScrollArea {
  Q_OBJECT
 public:
  // Takes content (its layout holds the page) and owns it.
  explicit ScrollPage(QWidget* content, QWidget* parent = nullptr);

  // How much taller the page would have to be to show all of its content at its width;
  // negative when it has room to spare.
  int shortfall() const;

  // At most as tall as the content: a scroll area's own hint (a screenful of lines) would hold
  // a window with a short page taller than the page, blank below it.
  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
};

}  // namespace ui
