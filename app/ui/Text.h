// The application's texts beside its controls, alike in every window: captions and secondary
// lines, group headers over cards, and the red inline error under what it is about.
#pragma once

#include <QColor>
#include <QLabel>
#include <optional>

namespace ui {

// The window text colour at the secondary strength.
QColor secondaryText(const QWidget* w);
// Sets the text colour of w (labels and buttons alike).
void tint(QWidget* w, const QColor& c);

// A wrapping line in the secondary colour; small picks the caption size.
QLabel* secondary(const QString& text, QWidget* parent, bool small = true);
// A wrapping caption in the secondary colour (secondary() in the caption size).
QLabel* caption(const QString& text, QWidget* parent);
// A group header over a card: small, semibold, upper-cased in the language's locale, secondary
// colour, inset to the card's content.
QLabel* sectionTitle(const QString& text, QWidget* parent);

// The red caption line under a form or a field ("error"); hidden while empty. Its text is
// plain and can be selected to be copied.
QLabel* errorLine(QWidget* parent);
void showError(QLabel* line, const std::optional<QString>& text);

}  // namespace ui
