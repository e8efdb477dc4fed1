#include "app/ui/AlertBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/ui/Buttons.h"
#include "app/ui/Form.h"

namespace ui {
namespace {

// Stands in for the platform's flipped document view: the ticks at the top of a scroll view,
// at least 360 wide, at most 320 tall.
QScrollArea* tickList(const QList<Alert::Choice>& choices) {
  auto* doc = new QWidget;
  auto* stack = new QVBoxLayout(doc);
  stack->setContentsMargins(2, 4, 2, 4);
  stack->setSpacing(6);
  for (const Alert::Choice& c : choices) {
    auto* box = new QCheckBox(c.label, doc);
    box->setObjectName(c.name);
    box->setChecked(c.checked);
    stack->addWidget(box);
  }
  const QSize fit = doc->sizeHint();
  doc->resize(std::max(fit.width(), 360), fit.height());
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("choices"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(doc);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(fit.height() > 320 ? Qt::ScrollBarAsNeeded
                                                        : Qt::ScrollBarAlwaysOff);
  scroll->setFixedSize(std::max(fit.width(), 360) + (fit.height() > 320 ? 16 : 0),
                       std::min(fit.height(), 320));
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  return scroll;
}

QWidget* makeAccessory(const Alert& a) {
  if (a.field) {
    auto* field = new QLineEdit;
    field->setObjectName(a.fieldName);
    if (a.fieldFixedWidth)
      field->setFixedWidth(a.fieldWidth);
    else
      field->setMinimumWidth(a.fieldWidth);  // as wide as the text above it
    field->setFixedHeight(24);
    field->setPlaceholderText(a.fieldPlaceholder);
    field->setText(*a.field);
    return field;
  }
  if (!a.choices.isEmpty()) return tickList(a.choices);
  return nullptr;
}

}  // namespace

QMessageBox* makeAlertBox(const Alert& a) {
  auto* box = new QMessageBox;
  box->setWindowTitle(a.title);
  box->setText(QStringLiteral("<b>%1</b>").arg(a.title.toHtmlEscaped()));
  box->setTextFormat(Qt::RichText);
  box->setInformativeText(a.text);
  // Left to itself the box wraps a long text into a narrow column; alerts read at about this
  // width.
  if (auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    text->setMinimumWidth(kAlertTextWidth);
  // The first button is the alert's default action and looks like every window's main one.
  for (int i = 0; i < a.buttons.size(); ++i) {
    const QString name = QStringLiteral("alertButton%1").arg(i);
    QPushButton* b = i == 0 ? primaryButton(name, a.buttons[i], box)
                            : button(name, a.buttons[i], box);
    box->addButton(b, i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    if (i == 0) box->setDefaultButton(b);
  }
  // Cancel on the left and the default action rightmost, as in every other window of the app,
  // whichever order the desktop's own dialogs use (1: the Mac order).
  if (auto* buttons = box->findChild<QDialogButtonBox*>())
    buttons->setStyleSheet(QStringLiteral("QDialogButtonBox { button-layout: 1; }"));
  QWidget* accessory = makeAccessory(a);
  if (accessory) {
    accessory->setParent(box);
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    auto* buttons = box->findChild<QDialogButtonBox*>();
    if (grid && buttons) {
      // Between the text and the buttons, as the platform's alerts place it.
      int row, col, rows, cols;
      grid->getItemPosition(grid->indexOf(buttons), &row, &col, &rows, &cols);
      grid->removeWidget(buttons);
      grid->addWidget(accessory, row, 1, 1, grid->columnCount() - 1);
      // A field or list needs air before the buttons, or they read as part of it.
      grid->addItem(new QSpacerItem(0, kAlertAccessoryGap, QSizePolicy::Minimum, QSizePolicy::Fixed),
                    row + 1, 0);
      grid->addWidget(buttons, row + 2, col, rows, cols);
    }
    // Typing goes into the field at once: focus given before the box is shown is taken back by
    // its default button, so it is given once the box is up.
    QTimer::singleShot(0, accessory, [field = accessory] {
      if (!focusFirstField(field)) field->setFocus(Qt::OtherFocusReason);
    });
  } else {
    // Without a field the box came up under X with no focus at all: Tab and Space did nothing.
    // The default button takes it once the box is up.
    QTimer::singleShot(0, box, [box] {
      if (QPushButton* b = box->defaultButton()) b->setFocus(Qt::OtherFocusReason);
    });
  }
  // Ctrl+W closes an alert as it closes every window, as Cancel would.
  auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), box);
  QObject::connect(close, &QShortcut::activated, box, &QDialog::reject);
  return box;
}

int showAlert(Alert& a) {
  std::unique_ptr<QMessageBox> box(makeAlertBox(a));
  QApplication::setActiveWindow(box.get());
  box->exec();
  if (a.field) {
    if (auto* field = box->findChild<QLineEdit*>(a.fieldName)) a.field = field->text();
  }
  for (Alert::Choice& c : a.choices)
    if (auto* tick = box->findChild<QCheckBox*>(c.name)) c.checked = tick->isChecked();
  return box->buttons().indexOf(box->clickedButton()) < 0
             ? -1
             : a.buttons.indexOf(box->clickedButton()->text());
}

}  // namespace ui
