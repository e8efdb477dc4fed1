// Combo and spin boxes that take the wheel only once the user has focused them (a click, Tab).
// A wheel turned over one on the way down a page scrolls the page instead, also when the window
// put its first focus there: a setting never changes because the pointer happened to rest on it.
#pragma once

#include <QComboBox>
#include <QSpinBox>

namespace ui {

class ComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ComboBox(QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  bool chosen_ = false;  // focused by the user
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
  bool chosen_ = false;  // focused by the user
};

}  // namespace ui
