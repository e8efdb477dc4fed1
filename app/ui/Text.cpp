/*
 * Makes the labels that stand around a window's controls and colours them through their palettes.
 * The muted ones take their colour from their own palette by secondaryText() and get it back by
 * tint(); the error line has a fixed colour. It starts hidden, and showError() fills and reveals
 * it.
 */
#include "app/ui/Text.h"

#include "app/core/AppLanguage.h"
#include "app/ui/NorvaneStyle.h"

namespace ui {

QColor secondaryText(const QWidget* w) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(0.62f);
  return c;
}

void tint(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::ButtonText, c);
  w->setPalette(p);
}

QLabel* secondary(const QString& text, QWidget* parent, bool small) {
  auto* l = new QLabel(text, parent);
  if (small) l->setFont(NorvaneStyle::Font::caption());
  l->setWordWrap(true);
  // Worked out once, from the palette the label has now; a later change of that palette does not
  // recompute it.
  tint(l, secondaryText(l));
  return l;
}

QLabel* caption(const QString& text, QWidget* parent) { return secondary(text, parent, true); }

QLabel* sectionTitle(const QString& text, QWidget* parent) {
  auto* l = new QLabel(AppLanguage::locale().toUpper(text), parent);
  QFont f = NorvaneStyle::Font::caption();
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::PercentageSpacing, 104);
  l->setFont(f);
  l->setContentsMargins(10, 0, 0, 0);
  tint(l, secondaryText(l));
  return l;
}

QLabel* errorLine(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName("error");
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setFont(NorvaneStyle::Font::caption());
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tint(l, NorvaneStyle::Palette::error());
  l->hide();
  return l;
}

void showError(QLabel* line, const std::optional<QString>& text) {
  line->setText(text.value_or(QString()));
  // A present but empty text hides the line just as nullopt does.
  line->setVisible(text.has_value() && !text->isEmpty());
}

}  // namespace ui
