// What a look at a screenshot catches first, checked on the widgets themselves: laid-out
// siblings drawn over one another (a layout squeezed below its minimum), labels or buttons
// narrower or shorter than their text, and word-wrapped labels narrower than one of their words
// (wrapping cannot help there: the word runs past the label's edge and is cut off). On a
// window also: a button that lies outside it (or outside the page it scrolls in), a window
// taller or wider than the free area of its screen, and a page that scrolls in a window its
// screen has room to show whole.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>

namespace LayoutCheck {

inline QString describe(const QWidget* w) {
  QString name = w->objectName();
  if (const auto* l = qobject_cast<const QLabel*>(w); l && !l->text().isEmpty())
    name += " \"" + l->text() + "\"";
  if (const auto* b = qobject_cast<const QAbstractButton*>(w)) name += " \"" + b->text() + "\"";
  return QString::fromLatin1(w->metaObject()->className()) + " " + name;
}

inline bool laidOut(const QWidget* w) {
  const QWidget* p = w->parentWidget();
  return p && p->layout() && !w->isWindow() && w->isVisibleTo(p) && !w->size().isEmpty();
}

// Widgets whose size is their own business (scroll areas' insides, combo boxes' parts).
inline bool opaque(const QWidget* w) {
  return qobject_cast<const QAbstractScrollArea*>(w) || qobject_cast<const QComboBox*>(w);
}

// The widest piece of text that a line break cannot split, in the label's font.
inline int widestUnbreakable(const QLabel* label, QString* piece) {
  QString text = label->text();
  if (label->textFormat() == Qt::RichText ||
      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
    QTextDocument doc;
    doc.setHtml(text);
    text = doc.toPlainText();
  }
  const QFontMetrics fm(label->font());
  QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
  int widest = 0;
  for (qsizetype from = 0, to; (to = lines.toNextBoundary()) != -1; from = to) {
    const QString word = text.mid(from, to - from).trimmed();
    if (const int w = fm.horizontalAdvance(word); w > widest) {
      widest = w;
      *piece = word;
    }
  }
  return widest;
}

inline void collect(const QWidget* parent, QStringList& faults) {
  QList<const QWidget*> kids;
  for (const QObject* o : parent->children())
    if (const auto* w = qobject_cast<const QWidget*>(o); w && laidOut(w)) kids.append(w);
  for (int i = 0; i < kids.size(); ++i) {
    for (int j = i + 1; j < kids.size(); ++j)
      if (kids[i]->geometry().intersects(kids[j]->geometry()))
        faults << describe(kids[i]) + " overlaps " + describe(kids[j]);
    const QWidget* w = kids[i];
    const auto* label = qobject_cast<const QLabel*>(w);
    const bool text = (label && !label->text().isEmpty() && label->pixmap().isNull()) ||
                      qobject_cast<const QAbstractButton*>(w);
    const QSize want = label && label->wordWrap() ? QSize(0, label->heightForWidth(w->width()))
                                                  : w->minimumSizeHint();
    if (text && (w->width() < want.width() || w->height() < want.height()))
      faults << describe(w) + QStringLiteral(" is clipped: %1x%2, needs %3x%4")
                                  .arg(w->width())
                                  .arg(w->height())
                                  .arg(want.width())
                                  .arg(want.height());
    if (text && label && label->wordWrap()) {
      QString word;
      const int room =
          label->contentsRect().width() - 2 * label->margin() - std::max(label->indent(), 0);
      if (const int need = widestUnbreakable(label, &word); need > room)
        faults << describe(w) + QStringLiteral(" cuts the word \"%1\": %2 wide, needs %3")
                                    .arg(word)
                                    .arg(room)
                                    .arg(need);
    }
    if (!opaque(w)) {
      collect(w, faults);
    } else if (const auto* area = qobject_cast<const QScrollArea*>(w); area && area->widget()) {
      // The scrolled content is laid out as any other; only its frame is the area's business.
      collect(area->widget(), faults);
    }
  }
}

// Brings every layout under window up to date at once, deepest first, as the event loop would
// over several passes (a layout request climbs one parent per pass); the window then takes its
// new minimum size.
inline void settle(QWidget* window) {
  QList<QWidget*> all = window->findChildren<QWidget*>();
  auto depth = [window](const QWidget* w) {
    int d = 0;
    for (; w && w != window; w = w->parentWidget()) ++d;
    return d;
  };
  std::stable_sort(all.begin(), all.end(),
                   [&](const QWidget* a, const QWidget* b) { return depth(a) > depth(b); });
  all.append(window);
  // Twice: a view that sizes itself from its layout does so on the events the first pass posts.
  for (int pass = 0; pass < 2; ++pass) {
    for (QWidget* w : all)
      if (QLayout* l = w->layout()) l->activate();
    QApplication::processEvents();
  }
}

// Buttons the user cannot reach: outside the window, or sideways outside the page of a scroll
// area (a page scrolls up and down, so above or below its view is fine).
inline void unreachable(const QWidget* window, QStringList& faults) {
  for (const QAbstractButton* b : window->findChildren<const QAbstractButton*>()) {
    if (!b->isVisibleTo(window) || b->size().isEmpty()) continue;
    const QWidget* page = nullptr;
    for (const QWidget* p = b->parentWidget(); p && p != window; p = p->parentWidget())
      if (const auto* area = qobject_cast<const QScrollArea*>(p->parentWidget()
                                                                  ? p->parentWidget()->parentWidget()
                                                                  : nullptr);
          area && area->widget() == p) {
        page = area;
        break;
      }
    const QRect at(b->mapTo(window, QPoint()), b->size());
    if (!page) {
      if (!window->rect().contains(at))
        faults << describe(b) + QStringLiteral(" leaves its window: %1,%2 %3x%4 in %5x%6")
                                    .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())
                                    .arg(window->width()).arg(window->height());
      continue;
    }
    const QRect view(page->mapTo(window, QPoint()), page->size());
    if (at.left() < view.left() || at.right() > view.right())
      faults << describe(b) + QStringLiteral(" leaves its page sideways");
  }
}

inline void offScreen(const QWidget* window, QStringList& faults) {
  const QScreen* s = window->screen();
  if (!s) return;
  const QSize free = s->availableGeometry().size();
  const QSize size = window->frameGeometry().size();
  if (size.height() > free.height() || size.width() > free.width())
    faults << QStringLiteral("%1 is %2x%3 on a screen of %4x%5")
                  .arg(describe(window)).arg(size.width()).arg(size.height())
                  .arg(free.width()).arg(free.height());
}

// A window's page (ui::ScrollPage) that scrolls although its screen has room for the window to
// show all of it: the window should have grown instead (a scroll bar for a few pixels is a fault
// the eye catches at once). Lists, logs and conversations scroll as they like.
inline void needlessScroll(const QWidget* window, QStringList& faults) {
  const QScreen* s = window->screen();
  if (!s) return;
  const int free = s->availableGeometry().height();
  for (const QScrollArea* area : window->findChildren<const QScrollArea*>()) {
    if (!area->inherits("ui::ScrollPage")) continue;
    const QScrollBar* bar = area->verticalScrollBar();
    if (!area->isVisibleTo(window) || !bar->isVisibleTo(window) || bar->maximum() <= 0) continue;
    if (const int need = window->frameGeometry().height() + bar->maximum(); need <= free)
      faults << describe(area) + QStringLiteral(" scrolls by %1 in a window of %2 that has room "
                                                "for %3 on its screen")
                                     .arg(bar->maximum())
                                     .arg(window->height())
                                     .arg(free);
  }
}

// Every fault under root, one line each; empty when the window reads cleanly.
inline QStringList faults(const QWidget* root) {
  QStringList out;
  collect(root, out);
  if (root->isWindow()) {
    unreachable(root, out);
    offScreen(root, out);
    needlessScroll(root, out);
  }
  return out;
}

}  // namespace LayoutCheck
