#include "app/ui/ScrollPage.h"

#include <QEvent>
#include <QLayout>
#include <algorithm>

namespace ui {

ScrollPage::ScrollPage(QWidget* content, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidget(content);
  content->installEventFilter(this);
}

int ScrollPage::shortfall() const {
  const QWidget* content = widget();
  if (!content) return 0;
  if (QLayout* l = content->layout()) l->activate();
  // The height its wrapped lines take at the width they have (a wrapping label's own hint
  // guesses a narrower one, and more lines).
  const int need = content->hasHeightForWidth() ? content->heightForWidth(viewport()->width())
                                                : content->sizeHint().height();
  return std::max(need, content->minimumSizeHint().height()) - viewport()->height();
}

QSize ScrollPage::sizeHint() const {
  QSize s = QScrollArea::sizeHint();
  if (const QWidget* content = widget())
    s.setHeight(std::min(s.height(), content->sizeHint().height() + 2 * frameWidth()));
  return s;
}

bool ScrollPage::eventFilter(QObject* o, QEvent* e) {
  // A page whose content grew or shrank asks its window to fit again; the content's own layout
  // stops at the viewport, which has none. (Its size hint stays a scroll area's: reporting the
  // content's height there would make every layout above it too tall to scroll at all.)
  if (o == widget() && e->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::eventFilter(o, e);
}

}  // namespace ui
