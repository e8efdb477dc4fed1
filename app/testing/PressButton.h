// How the widget tests press a button.
#pragma once

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

// A disabled button takes the click and does nothing, so a test that pressed one while the
// window was still busy would wait on an effect that never comes. This waits, as a user does,
// until the button can be pressed.
inline void pressWhenEnabled(QPushButton* b) {
  if (!b) return;
  EXPECT_TRUE(QTest::qWaitFor([b] { return b->isEnabled(); }, 60'000))
      << b->objectName().toStdString() << " never became enabled";
  QTest::mouseClick(b, Qt::LeftButton);
}
