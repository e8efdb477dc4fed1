// How every window and dialog answers the keyboard, and how it sits on its screen:
// - the focus starts in the first field that is still empty (else the first field);
// - Return is the default action (on a focused button: that button), Escape closes an open pop-up first and the window second;
// - Ctrl+W closes the window;
// - a window is never taller or wider than the free area of its screen, lies inside it, and
//   returns to its own size when its content shrinks again.
#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ui {

// Return presses primary (when enabled and shown) anywhere in view. Escape closes an open
// pop-up (a combo box's list, a menu) and otherwise presses cancel, or closes view's window
// when cancel is null or hidden. One binding per view: a second one on the same keys would
// make both ambiguous, and neither would fire.
void bindDefault(QWidget* view, QPushButton* primary, QPushButton* cancel);
// The same where the default action changes with the view's state: the first of primaries
// that is enabled and shown.
void bindDefault(QWidget* view, const QList<QPushButton*>& primaries, QPushButton* cancel);

// Puts the focus in the first enabled, visible, editable line edit under root that is empty,
// else in the first one; returns it (null when root has none).
QLineEdit* focusFirstField(QWidget* root);

// Enables or disables a form's fields while its work runs. Disabling the focused field takes
// the focus away from the form; when the fields are enabled again it goes back to that field,
// its text selected (after a refused password, typing replaces it).
void setFieldsBusy(QWidget* form, const QList<QWidget*>& fields, bool busy);

// Return and Enter press the focused push or tool button in every window of the program, as
// Space does. Installed once, by the first adoptWindow; calling it again does nothing.
void pressFocusedButtonsWithReturn();

// For a top-level window: Ctrl+W closes it, Escape that nothing inside took closes it, each
// showing focuses its first empty field (unless focusFields is false: a window of settings is
// read more than typed into), and it is fitted to its screen (base: its own size) and, at its
// first showing, centred on it.
void adoptWindow(QWidget* window, QSize base, bool focusFields = true);

// Fits window to the available area of its screen now: base grown to what the content needs
// (all of the content of its ScrollPages), at most the screen's free area, moved inside it.
void fitToScreen(QWidget* window, QSize base);

// The tallest the inside of window can be on its screen (fitToScreen stops it there).
int heightRoom(const QWidget* window);

// Puts window (at its size) in the middle of its screen's free area, its frame inside it.
// adoptWindow does this when the window is first shown.
void centreOnScreen(QWidget* window);
// The inside of a window of size whose frame is centred in free (cut to fit, as placeWithin).
QRect centredWithin(const QRect& free, const QMargins& frame, const QSize& size);

// Where a window goes whose inside would be client and whose frame (title bar, borders) adds
// frame around it, on a screen whose free area (without its panels) is free: the inside cut to
// the room the frame leaves, the whole frame moved inside free. Returns the inside.
QRect placeWithin(const QRect& free, const QMargins& frame, const QRect& client);

// A length limit that loses nothing: text past max is kept in the field, message is shown in
// line under it and onChange(false) lets the caller disable the action; onChange(true) once the
// text fits again.
void limitLength(QLineEdit* field, int max, QLabel* line, std::function<void(bool fits)> onChange);
QString tooLongMessage(int max);

}  // namespace ui
