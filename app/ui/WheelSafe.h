// Combo and spin boxes that take the wheel only once the user has focused them (a click, Tab).
// A wheel turned over one on the way down a page scrolls the page instead, also when the window
// put its first focus there: a setting never changes because the pointer happened to rest on it.
#pragma once

#include <QComboBox>
#include <QSpinBox>

namespace ui {

// Whether the user focused a control; both boxes below keep one.
class WheelGate {
 public:
  bool takes(const QWidget* w) const { return w->hasFocus() && chosen_; }
  void focusIn(const QFocusEvent* e);
  void focusOut(const QFocusEvent* e);

 private:
  bool chosen_ = false;
};

class ComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ComboBox(QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  WheelGate gate_;
};

class SpinBox : public QSpinBox {
  Q_OBJECT
 public:
  explicit SpinBox(QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  WheelGate gate_;
};

}  // namespace ui
