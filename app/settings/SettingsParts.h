// The building blocks of the settings window, so every group looks alike: a titled card, a
// labelled row, a switch row, a caption note and the note shown while connected.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace SettingsParts {

constexpr int kLabelWidth = 110;
// The widest the label column grows for a long translation; past it a label wraps.
constexpr int kMaxLabelWidth = 180;
// Row labels carry this object name so the column can be fitted to them.
inline constexpr char kRowLabel[] = "rowLabel";

// The header (the title through L(), upper-cased in the application language) and an empty
// card, together in one section widget (for hiding the group); returns the card's column.
QVBoxLayout* group(QVBoxLayout* page, const QString& title, QWidget* parent,
                   QWidget** section = nullptr);
// A card with no header (the Advanced section's body).
QVBoxLayout* card(QVBoxLayout* page, QWidget* parent, QWidget** cardOut = nullptr);
// "label | field" followed by a divider indented past the label column; returns the row.
QWidget* row(QVBoxLayout* card, const QString& label, QWidget* field);
// One switch with its label, followed by a divider.
QCheckBox* toggleRow(QVBoxLayout* card, const char* objectName, const QString& label);
// A caption in the secondary colour over the card's width.
QLabel* note(QVBoxLayout* card, const QString& text, const char* objectName = nullptr);
// A caption that explains a switch: under the switch's label text and above the row's divider,
// so it reads as part of that row and not of the next.
QLabel* toggleNote(QCheckBox* toggle, const QString& text, const char* objectName = nullptr);
// "Disconnect to change these."
QLabel* lockedNote(QVBoxLayout* card);
// A red caption under the field of the card's last row (above its divider), hidden while empty.
QLabel* warning(QVBoxLayout* card, const char* objectName);
void showWarning(QLabel* line, const QString& text);
// Hides the divider under a card's last shown row (the card's edge closes it) and shows the
// others; called whenever rows or notes of the card may have come or gone.
void tidyCard(QVBoxLayout* card);
// Widens the label column of every row under root to its widest label (never narrower than
// kLabelWidth), so that a translation that runs long keeps to one line, and moves the rows'
// dividers with it. Returns the column's width.
int fitLabelColumn(QWidget* root);

}  // namespace SettingsParts
