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
  // The height its wrapped lines take at the width they have, not at their widest.
  int need = std::max(content->sizeHint().height(), content->minimumSizeHint().height());
  if (content->hasHeightForWidth())
    need = std::max(need, content->heightForWidth(viewport()->width()));
  return need - viewport()->height();
}

bool ScrollPage::eventFilter(QObject* o, QEvent* e) {
  // A page whose content grew or shrank asks its window to fit again; the content's own layout
  // stops at the viewport, which has none. (Its size hint stays a scroll area's: reporting the
  // content's height there would make every layout above it too tall to scroll at all.)
  if (o == widget() && e->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::eventFilter(o, e);
}

}  // namespace ui
