// A window as the status-bar controller makes one for widget tests: the view in LocalizedRoot,
// its size and title, shown; with lookups of its named children and QTest typing and clicks.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/LocalizedRoot.h"
#include "app/testing/PressButton.h"

template <class View>
struct ViewHost {
  QWidget window;
  View* view = nullptr;

  template <class Make>
  explicit ViewHost(Make make) {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new LocalizedRoot([this, make] { return view = make(); }));
    window.setWindowTitle(View::windowTitle());
    window.resize(View::windowSize().expandedTo(window.sizeHint()));
    window.show();
    QApplication::setActiveWindow(&window);
  }
  template <class W = QLineEdit>
  static W* find(const QObject* in, const QString& name) {
    W* w = in ? in->template findChild<W*>(name) : nullptr;
    EXPECT_TRUE(w) << name.toStdString();
    return w;
  }
  template <class W = QLineEdit>
  W* find(const QString& name) const {
    return find<W>(view, name);
  }
  void type(const QString& field, const QString& text) { typeInto(find(field), text); }
  static void typeInto(QLineEdit* e, const QString& text) {
    e->clear();
    QTest::keyClicks(e, text);
  }
  void click(const QString& button) { press(find<QPushButton>(button)); }
  static void press(QPushButton* b) { pressWhenEnabled(b); }
};

inline bool waitFor(const std::function<bool()>& done, int boundMs = 60'000) {
  return QTest::qWaitFor(done, boundMs);
}
