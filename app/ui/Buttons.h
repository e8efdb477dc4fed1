// The application's buttons, alike in every window: a framed button whose width follows its
// text, the window's main action (accent background, white semibold text), a destructive one
// (red text), a compact one for list rows, and a flat accent-coloured link.
#pragma once

#include <QPushButton>

namespace ui {

QPushButton* button(const QString& objectName, const QString& text, QWidget* parent);
QPushButton* primaryButton(const QString& objectName, const QString& text, QWidget* parent);
// For actions that take something away: the text in the system red.
QPushButton* destructiveButton(const QString& objectName, const QString& text, QWidget* parent);
// A compact button for rows, in the caption size.
QPushButton* rowButton(const QString& objectName, const QString& text, QWidget* parent);
QPushButton* linkButton(const QString& objectName, const QString& text, QWidget* parent);

}  // namespace ui
