// A turn of the mouse wheel over a widget, as the window system delivers one.
#pragma once

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>

// True when w took the wheel. An event it leaves is handed on to its parents for the window
// system's wheel events only, not for ones sent like this, so a page's turn is checked by
// sending it the same event. notches: negative turns down (towards the user), positive up.
inline bool wheelOver(QWidget* w, int notches = -1) {
  const QPoint at = w->rect().center();
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
  return e.isAccepted();
}
