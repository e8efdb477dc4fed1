// The pieces the account windows are built from besides the kit's (app/ui), so they look alike:
// the header with its symbol, the labelled form rows and the busy indicator.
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

// The left margin that puts a line under the form's fields.
int fieldIndent();
// The same for grid, whose label column grows past 80 points for a longer translation: the
// lines given start where its fields start.
void alignWithFields(const QGridLayout* grid, const QList<QWidget*>& lines);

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
