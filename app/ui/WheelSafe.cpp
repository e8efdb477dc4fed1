#include "app/ui/WheelSafe.h"

#include <QFocusEvent>
#include <QWheelEvent>

namespace ui {

namespace {

// Focus the user gave: a click, Tab or a mnemonic; not the window's first focus.
bool byUser(const QFocusEvent* e) {
  switch (e->reason()) {
    case Qt::MouseFocusReason:
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
      return true;
    default:
      return false;
  }
}

}  // namespace

void WheelGate::focusIn(const QFocusEvent* e) { chosen_ = byUser(e); }

void WheelGate::focusOut(const QFocusEvent* e) {
  // A pop-up list takes the focus for a moment; the choice stays the user's.
  if (e->reason() != Qt::PopupFocusReason) chosen_ = false;
}

// Wheel focus would hand the control the focus on the first notch, and the value with it.
ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Sized by its layout, not by its longest entry: a long name never widens the window.
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(12);
}

void ComboBox::wheelEvent(QWheelEvent* e) {
  if (gate_.takes(this))
    QComboBox::wheelEvent(e);
  else
    e->ignore();  // passed on to the parent: the page scrolls
}

void ComboBox::focusInEvent(QFocusEvent* e) {
  gate_.focusIn(e);
  QComboBox::focusInEvent(e);
}

void ComboBox::focusOutEvent(QFocusEvent* e) {
  gate_.focusOut(e);
  QComboBox::focusOutEvent(e);
}

SpinBox::SpinBox(QWidget* parent) : QSpinBox(parent) { setFocusPolicy(Qt::StrongFocus); }

void SpinBox::wheelEvent(QWheelEvent* e) {
  if (gate_.takes(this))
    QSpinBox::wheelEvent(e);
  else
    e->ignore();
}

void SpinBox::focusInEvent(QFocusEvent* e) {
  gate_.focusIn(e);
  QSpinBox::focusInEvent(e);
}

void SpinBox::focusOutEvent(QFocusEvent* e) {
  gate_.focusOut(e);
  QSpinBox::focusOutEvent(e);
}

}  // namespace ui
