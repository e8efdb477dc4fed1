/*
 * Builds the cards of a settings page from nested layouts: a group holds a title and a card, and
 * the card's column takes rows, toggles and notes. Each row or toggle is a box whose last layout
 * item is its divider, and later additions are inserted just above that item. Dividers are found
 * again by object name, and whatever must line up with the fields carries the "underFields"
 * property. Once the rows are in place, tidyCard() settles which dividers show and
 * fitLabelColumn() settles where the fields start.
 */
#include "app/settings/SettingsParts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QStyle>
#include <algorithm>

#include "app/core/AppLanguage.h"
#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/ui/Card.h"
#include "app/ui/Text.h"

namespace SettingsParts {

namespace {

// The side inset of a row's content inside its card.
constexpr int kCardInset = 12;

// Where a row's divider starts: past the label column and the gap after it.
constexpr int kDividerPastLabels = 2 * kCardInset;

// The object name is what tidyCard() and fitLabelColumn() search for, so it must stay the same in
// all three places.
QFrame* divider(QWidget* parent, int indent) {
  auto* holder = new QFrame(parent);
  holder->setObjectName(QStringLiteral("divider"));
  auto* h = new QHBoxLayout(holder);
  // Clear of the card's rounded corner on the right.
  h->setContentsMargins(indent, 0, kCardInset, 0);
  h->addWidget(ui::hairline(holder));
  return holder;
}

QLabel* caption(const QString& text, const char* objectName) {
  QLabel* l = ui::caption(text, nullptr);
  if (objectName) l->setObjectName(QLatin1String(objectName));
  return l;
}

}  // namespace

// Returns the column to add rows to, not the card itself; a caller that needs the widget, for
// example to hide it, passes cardOut.
QVBoxLayout* card(QVBoxLayout* page, QWidget* parent, QWidget** cardOut) {
  auto* frame = new ui::Card(parent);
  frame->column()->setContentsMargins(0, 0, 0, 0);
  auto* margin = new QHBoxLayout;
  margin->setContentsMargins(12, 0, 12, 0);
  margin->addWidget(frame);
  page->addLayout(margin);
  if (cardOut) *cardOut = frame;
  return frame->column();
}

// The card is built inside the section, so hiding the widget given through sectionOut hides the
// title and the card together.
QVBoxLayout* group(QVBoxLayout* page, const QString& title, QWidget* parent, QWidget** sectionOut) {
  auto* section = new QWidget(parent);
  auto* col = new QVBoxLayout(section);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  QLabel* label = ui::sectionTitle(L(title), section);
  label->setContentsMargins(16, 20, 16, 4);
  col->addWidget(label);
  page->addWidget(section);
  if (sectionOut) *sectionOut = section;
  return card(col, section);
}

// Takes over the field by reparenting it and returns the outer box, so hiding that box removes
// label, field and divider at once.
QWidget* row(QVBoxLayout* card, const QString& label, QWidget* field) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(kCardInset, 7, kCardInset, 7);
  h->setSpacing(12);
  auto* l = new QLabel(L(label), w);
  l->setObjectName(QLatin1String(kRowLabel));
  l->setFixedWidth(kLabelWidth);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  l->setWordWrap(true);
  ui::tint(l, ui::secondaryText(card->parentWidget()));
  h->addWidget(l);
  field->setParent(w);
  h->addWidget(field, 1);
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(w);
  QFrame* line = divider(box, kLabelWidth + kDividerPastLabels);
  // Marks the divider for fitLabelColumn(), which moves it when the label column gets wider.
  line->setProperty("underFields", true);
  v->addWidget(line);
  card->addWidget(box);
  return box;
}

QCheckBox* toggleRow(QVBoxLayout* card, const char* objectName, const QString& label) {
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* check = new QCheckBox(L(label), box);
  check->setObjectName(QLatin1String(objectName));
  auto* inset = new QHBoxLayout;
  inset->setContentsMargins(kCardInset, 7, kCardInset, 7);
  inset->addWidget(check);
  v->addLayout(inset);
  // Left without the "underFields" mark, since a toggle has no label column and its divider must
  // keep this indent.
  v->addWidget(divider(box, 12));
  card->addWidget(box);
  return check;
}

QLabel* note(QVBoxLayout* card, const QString& text, const char* objectName) {
  QLabel* l = caption(text, objectName);
  l->setContentsMargins(16, 0, 16, 6);
  card->addWidget(l);
  return l;
}

// The toggle must come from toggleRow(): its parent's layout is used without a check.
QLabel* toggleNote(QCheckBox* toggle, const QString& text, const char* objectName) {
  QWidget* box = toggle->parentWidget();
  auto* v = qobject_cast<QVBoxLayout*>(box->layout());
  QLabel* l = caption(text, objectName);
  const QStyle* st = toggle->style();
  // Lines the caption up with the checkbox's text, not its box: with an indicator of 16 and a
  // spacing of 6, the left margin is 12 + 16 + 6 = 34.
  const int labelX = kCardInset + st->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, toggle) +
                     st->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, toggle);
  l->setContentsMargins(labelX, 0, 16, 7);
  // The divider is the box's last item; the caption goes just above it.
  v->insertWidget(v->count() - 1, l);
  return l;
}

QLabel* lockedNote(QVBoxLayout* card) {
  QLabel* l = note(card, L("Disconnect to change these."), "lockedNote");
  l->setContentsMargins(16, 4, 16, 4);
  return l;
}

QLabel* warning(QVBoxLayout* card, const char* objectName) {
  QLabel* l = ui::errorLine(nullptr);
  l->setObjectName(QLatin1String(objectName));
  // Under the field of the card's last row and above its divider, so it reads as part of it.
  QWidget* box = card->count() ? card->itemAt(card->count() - 1)->widget() : nullptr;
  auto* v = box ? qobject_cast<QVBoxLayout*>(box->layout()) : nullptr;
  // Reached when the card is empty or its last item is no row box, such as a note; the warning
  // then becomes an item of its own, with a note's margins.
  if (!v) {
    l->setContentsMargins(16, 0, 16, 6);
    card->addWidget(l);
    return l;
  }
  l->setContentsMargins(kLabelWidth + kDividerPastLabels, 0, kCardInset, 7);
  l->setProperty("underFields", true);
  v->insertWidget(v->count() - 1, l);
  return l;
}

// Hides the divider of the last visible item, so run it again whenever rows are shown or hidden.
// With rows A, B and C and C hidden, A keeps its divider and B loses it. A note has no divider but
// still counts as last, so the row above it keeps its own.
void tidyCard(QVBoxLayout* card) {
  QWidget* last = nullptr;
  for (int i = 0; i < card->count(); ++i) {
    QWidget* w = card->itemAt(i)->widget();
    if (!w || w->isHidden()) continue;
    // Turned back on first, because this row may have been the last one in an earlier call.
    if (auto* d = w->findChild<QFrame*>(QStringLiteral("divider"), Qt::FindDirectChildrenOnly))
      d->show();
    last = w;
  }
  if (!last) return;
  if (auto* d = last->findChild<QFrame*>(QStringLiteral("divider"), Qt::FindDirectChildrenOnly))
    d->hide();
}

void showWarning(QLabel* line, const QString& text) { ui::showError(line, text); }

// Widens every label under root to the longest text, from kLabelWidth up to kMaxLabelWidth; longer
// texts wrap. The width is measured afresh from the texts, so a repeated call can also shrink the
// column.
int fitLabelColumn(QWidget* root) {
  const QList<QLabel*> labels = root->findChildren<QLabel*>(QLatin1String(kRowLabel));
  int width = kLabelWidth;
  for (const QLabel* l : labels)
    width = std::max(width, l->fontMetrics().horizontalAdvance(l->text()) + 2);
  width = std::min(width, kMaxLabelWidth);
  for (QLabel* l : labels) l->setFixedWidth(width);
  for (QFrame* d : root->findChildren<QFrame*>(QStringLiteral("divider"))) {
    if (!d->property("underFields").toBool()) continue;
    QMargins m = d->layout()->contentsMargins();
    // Same sum as in row(): a column of 150 puts the divider at 150 + 24 = 174, where the field
    // begins.
    m.setLeft(width + kDividerPastLabels);
    d->layout()->setContentsMargins(m);
  }
  // Warnings placed inside a row box keep their indent in the label's own margins, so they need a
  // separate pass.
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->property("underFields").toBool()) continue;
    QMargins m = l->contentsMargins();
    m.setLeft(width + kDividerPastLabels);
    l->setContentsMargins(m);
  }
  return width;
}

}  // namespace SettingsParts
