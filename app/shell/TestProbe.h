// Hooks for the desktop tests, which drive the real program from outside and cannot see inside
// its menus and windows. Both do nothing unless their environment variable names a file:
//   NV_TEST_MENU_GEOMETRY: the status menu's items, rewritten whenever the menu is shown,
//     hidden or rebuilt. The first line is "visible" or "hidden"; then one line per item,
//     tab-separated: x, y, width, height (screen pixels, zero while hidden), 1 when enabled,
//     and the item's text. Separators are left out. The items of an open submenu follow the
//     status menu's own, in the same form.
//   NV_TEST_WINDOWS: one block appended per window brought forward: "window" and its title,
//     then "field", the field's object name and its text for each line edit in it; "button",
//     its text and its centre in the window (x, y) for each shown button; "text", the text
//     view's object name and one of its lines for each line of each text view; "label", the
//     object name and the text of each shown label that has an object name. The block is
//     appended again whenever a text view of the window changes (a log line arrives) and
//     whenever the window is activated.
//   NV_TEST_FOCUS: the widget with the keyboard focus, rewritten when it changes: the title of
//     its window, its class and its object name, tab-separated; empty without one.
//   NV_TEST_ICON: the status icon's look, rewritten whenever it is set: one line, the state
//     colour ("#rrggbb", or "plain"), followed by " alert" when the image carries the alert
//     mark.
//   NV_TEST_NOTIFICATIONS: one line appended per notification shown: its title and its text,
//     tab-separated.
// Files are replaced whole (written aside, then renamed), so a reader never sees half of one.
#pragma once

class QMenu;
class QString;
class QWidget;

namespace TestProbe {
void watchMenu(QMenu* menu);
void noteWindow(QWidget* window);
void watchFocus();
void noteIcon(const QString& look);
void noteNotification(const QString& title, const QString& text);
}  // namespace TestProbe
