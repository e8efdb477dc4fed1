// Draws the status menu's items into a QMenu: texts, check marks, looks, symbols and the
// bandwidth panel. A chosen item hands its action and data to the handler.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <functional>

#include "app/shell/StatusMenuModel.h"

class QMenu;
class QRect;
class QWidget;

namespace StatusMenuView {
using Handler = std::function<void(MenuAction, const QString& data)>;
using PanelFactory = std::function<QWidget*()>;

// Fills menu (emptied first). The panel factory builds the bandwidth item's view.
void fill(QMenu* menu, const QList<MenuItem>& items, const Handler& handler,
          const PanelFactory& panel);
// The left edge of a submenu width wide beside its parent menu: on the side the chain already
// took (leftward: the parent opened to the left of its own parent), else on the right; on the
// other side when the screen ends first; never over the parent while one side has room.
int submenuX(const QRect& parent, int width, const QRect& screen, bool leftward);
// The shared colours, the dark value when dark is true.
QColor tintColor(MenuTint tint, bool dark);
// The application's shield in a 32-unit square: the status icon and the warning symbol.
QPainterPath shieldOutline();
// A small drawn stand-in for the named symbol in the colour; null for an unknown name.
QIcon symbol(const QString& name, const QColor& color);
}  // namespace StatusMenuView
