// The pieces the account windows are built from, so they look alike: the header with its
// symbol, the labelled form rows, the error line, the busy indicator and the buttons.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>

class QGridLayout;
class QHBoxLayout;

namespace AccountForm {

enum class Symbol { lockShield, personKey, personPlus, devicePair, network, peopleGear, card };

// A symbol drawn in the accent blue at px by px device-independent pixels.
QPixmap symbol(Symbol s, int px, qreal devicePixelRatio = 2.0);
// The symbol beside the title, centred.
QWidget* header(Symbol s, const QString& title, QWidget* parent);

// Adds a row "label | field" to a two-column grid; the label column is 80 points wide, right
// aligned, in the secondary colour.
QLabel* addRow(QGridLayout* grid, const QString& label, QWidget* field);
void addDivider(QGridLayout* grid);
QGridLayout* formGrid();
QLineEdit* lineEdit(const QString& objectName, const QString& placeholder, QWidget* parent,
                    bool secret = false);

// The red caption line under a form; hidden while empty.
QLabel* errorLine(QWidget* parent);
void showError(QLabel* line, const std::optional<QString>& text);
// The left margin that puts a line under the form's fields.
int fieldIndent();
// The same for grid, whose label column grows past 80 points for a longer translation: the
// lines given start where its fields start.
void alignWithFields(const QGridLayout* grid, const QList<QWidget*>& lines);
// A caption in the secondary colour.
QLabel* caption(const QString& text, QWidget* parent);
// The window text colour at the secondary strength.
QColor secondaryText(const QWidget* w);

QPushButton* button(const QString& objectName, const QString& text, QWidget* parent);
// The window's main action: accent background, white semibold text.
QPushButton* primaryButton(const QString& objectName, const QString& text, QWidget* parent);
// A flat, accent-coloured text button.
QPushButton* linkButton(const QString& objectName, const QString& text, QWidget* parent);

// Return presses primary (when enabled) and Escape presses cancel, anywhere in view; an open
// pop-up takes Escape first, and without cancel Escape closes the window.
void bindKeys(QWidget* view, QPushButton* primary, QPushButton* cancel);

// A small spinning indicator, shown while busy.
class BusyIndicator : public QWidget {
 public:
  explicit BusyIndicator(QWidget* parent = nullptr);
  void setBusy(bool on);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;

 private:
  int timer_ = 0;
  int frame_ = 0;
};

// Closes the window that holds view (never another one).
void closeOwnWindow(QWidget* view);

}  // namespace AccountForm
