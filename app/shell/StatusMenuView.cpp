#include "app/shell/StatusMenuView.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QWidgetAction>
#include <algorithm>

namespace StatusMenuView {
namespace {

bool darkPalette() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

QFont mono(int points, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSize(points);
  f.setWeight(weight);
  return f;
}

QLabel* styledLabel(const QString& text, const QFont& font, const QColor& fg,
                    const QString& background) {
  auto* l = new QLabel(text);
  l->setFont(font);
  l->setStyleSheet(
      QStringLiteral("QLabel { color: %1; %2 padding: 2px 4px; }").arg(fg.name(), background));
  return l;
}

QWidgetAction* widgetAction(QMenu* menu, const MenuItem& m, QWidget* w) {
  auto* a = new QWidgetAction(menu);
  a->setDefaultWidget(w);
  a->setText(m.text);
  return a;
}

// Texts with their own font and colour go into a label, as a menu item cannot colour its text.
QWidgetAction* labelAction(QMenu* menu, const MenuItem& m, const QFont& font, const QColor& fg) {
  QLabel* l = styledLabel(m.text, font, fg, QString());
  l->setContentsMargins(10, 3, 10, 3);
  return widgetAction(menu, m, l);
}

// A reason in full sentences wraps rather than widening the menu past the screen (a Russian
// reason line on one row was wider than a 1024-pixel screen).
QWidgetAction* noteAction(QMenu* menu, const MenuItem& m, const QColor& fg) {
  QLabel* l = styledLabel(m.text, menu->font(), fg, QString());
  l->setContentsMargins(10, 3, 10, 3);
  constexpr int kWidest = 460;
  if (l->sizeHint().width() > kWidest) {
    l->setWordWrap(true);
    l->setFixedWidth(kWidest);
    l->setFixedHeight(l->heightForWidth(kWidest));
  }
  return widgetAction(menu, m, l);
}

// The connected status line is a dark bar with rounded ends: it stands inside the menu's frame,
// inset from both sides, rather than filling the item's whole row.
QWidgetAction* barAction(QMenu* menu, const MenuItem& m, const QFont& font, const QColor& fg) {
  auto* row = new QWidget;
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(6, 4, 6, 4);
  QLabel* bar =
      styledLabel(m.text, font, fg, QStringLiteral("background: #1f1f1f; border-radius: 4px;"));
  bar->setContentsMargins(4, 3, 4, 3);
  lay->addWidget(bar);
  return widgetAction(menu, m, row);
}

// Paints its picture whether enabled or not (a disabled QLabel would grey it).
class Picture : public QWidget {
 public:
  Picture(QPixmap pixmap, QWidget* parent) : QWidget(parent), pixmap_(std::move(pixmap)) {
    setFixedSize(pixmap_.deviceIndependentSize().toSize());
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawPixmap(0, 0, pixmap_); }

 private:
  QPixmap pixmap_;
};

// A styled item that cannot be chosen keeps its colour and symbol, as a disabled menu item
// would be greyed: the warning while reconnecting unprotected, the update being installed.
QWidgetAction* styledLabelAction(QMenu* menu, const MenuItem& m, const QColor& fg) {
  auto* a = new QWidgetAction(menu);
  auto* row = new QWidget;
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(6, 4, 12, 4);
  lay->setSpacing(8);
  const int side = menu->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, menu);
  const QIcon icon = symbol(m.symbol, fg);
  if (!icon.isNull()) lay->addWidget(new Picture(icon.pixmap(side, side), row));
  auto* text = new QLabel(m.text, row);
  QFont f = menu->font();
  f.setPointSize(14);
  f.setWeight(QFont::DemiBold);
  text->setFont(f);
  QPalette pal = text->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    pal.setColor(group, QPalette::WindowText, fg);
  text->setPalette(pal);
  lay->addWidget(text);
  lay->addStretch();
  a->setDefaultWidget(row);
  a->setText(m.text);
  return a;
}

// A label item is chosen by a click on it, as a plain item is.
class ClickToTrigger : public QObject {
 public:
  ClickToTrigger(QAction* action, QMenu* menu) : QObject(action), action_(action), menu_(menu) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonRelease) return false;
    QMenu* top = menu_;
    while (auto* parent = qobject_cast<QMenu*>(top->parent())) top = parent;
    top->close();
    action_->trigger();
    return true;
  }

 private:
  QAction* action_;
  QMenu* menu_;
};

// Puts a submenu beside its parent menu as it shows. Qt tries the right side first at every
// level, so under a tray in the screen's right corner a submenu that had to turn left opens its
// own submenu back to the right, over the menus it came from. A chain keeps its direction
// instead, and turns only where the screen ends.
class SubmenuSide : public QObject {
 public:
  explicit SubmenuSide(QMenu* sub) : QObject(sub), sub_(sub) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != sub_ || e->type() != QEvent::Show) return false;
    auto* parent = qobject_cast<QMenu*>(sub_->parentWidget());
    if (!parent || !parent->isVisible()) return false;
    auto* grand = qobject_cast<QMenu*>(parent->parentWidget());
    const bool leftward = grand && grand->isVisible() && parent->x() < grand->x();
    QScreen* screen = parent->screen();
    if (!screen) return false;
    const int x = submenuX(parent->geometry(), sub_->width(), screen->availableGeometry(), leftward);
    if (x != sub_->x()) sub_->move(x, sub_->y());
    return false;
  }

 private:
  QMenu* sub_;
};

}  // namespace

int submenuX(const QRect& parent, int width, const QRect& screen, bool leftward) {
  const int right = parent.right() + 1, left = parent.left() - width;
  const bool roomRight = right + width - 1 <= screen.right();
  const bool roomLeft = left >= screen.left();
  if (leftward ? roomLeft : !roomRight && roomLeft) return left;
  if (roomRight) return right;
  // No side has room: the wider side, kept on the screen.
  const int x = screen.right() - parent.right() >= parent.left() - screen.left() ? right : left;
  return std::clamp(x, screen.left(), std::max(screen.left(), screen.right() - width + 1));
}

QColor tintColor(MenuTint tint, bool dark) {
  switch (tint) {
    case MenuTint::go:
      return dark ? QColor(61, 220, 132) : QColor(30, 142, 82);
    case MenuTint::stop:
      return dark ? QColor(255, 107, 107) : QColor(198, 40, 40);
    case MenuTint::accent:
      return dark ? QColor(158, 139, 255) : QColor(91, 63, 224);
    case MenuTint::orange:
      return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case MenuTint::red:
      return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
    case MenuTint::green:
      return dark ? QColor(48, 209, 88) : QColor(40, 205, 65);
    case MenuTint::secondary:
      return QApplication::palette().color(QPalette::PlaceholderText);
    case MenuTint::none:
      break;
  }
  return QApplication::palette().color(QPalette::WindowText);
}

QPainterPath shieldOutline() {
  QPainterPath shield;
  shield.moveTo(16, 2);
  shield.cubicTo(21, 5, 25, 5.5, 28, 5.5);
  shield.cubicTo(28, 18, 24, 25.5, 16, 30);
  shield.cubicTo(8, 25.5, 4, 18, 4, 5.5);
  shield.cubicTo(7, 5.5, 11, 5, 16, 2);
  return shield;
}

QIcon symbol(const QString& name, const QColor& color) {
  const int s = 32;
  QPixmap pm(s, s);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  const QRectF box(4, 4, s - 8, s - 8);
  if (name == QLatin1String("power")) {
    p.setPen(pen);
    p.drawArc(box, 120 * 16, 300 * 16);
    p.drawLine(QPointF(s / 2.0, 3), QPointF(s / 2.0, s / 2.0));
  } else if (name == QLatin1String("xmark.circle.fill") ||
             name == QLatin1String("arrow.down.circle.fill")) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(box);
    p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (name.startsWith(QLatin1String("xmark"))) {
      p.drawLine(QPointF(11, 11), QPointF(21, 21));
      p.drawLine(QPointF(21, 11), QPointF(11, 21));
    } else {
      p.drawLine(QPointF(16, 9), QPointF(16, 22));
      p.drawPolyline(QPolygonF({QPointF(11, 17), QPointF(16, 22), QPointF(21, 17)}));
    }
  } else if (name == QLatin1String("ellipsis.circle")) {
    p.setPen(QPen(color, 2.4));
    p.drawEllipse(box);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(16 + i * 6, 16), 2, 2);
  } else if (name == QLatin1String("exclamationmark.shield")) {
    // Drawn as an outline: a little smaller than the icon's filled shield, so the pen fits.
    const QTransform inset = QTransform::fromTranslate(16, 16).scale(0.9, 0.9).translate(-16, -16);
    p.setPen(QPen(color, 2.4));
    p.drawPath(inset.map(shieldOutline()));
    p.setPen(pen);
    p.drawLine(QPointF(16, 10), QPointF(16, 17));
    p.drawPoint(QPointF(16, 22));
  } else if (name == QLatin1String("slider.horizontal.3")) {
    p.setPen(pen);
    for (int i = 0; i < 3; ++i) {
      const qreal y = 8 + i * 8;
      p.drawLine(QPointF(4, y), QPointF(28, y));
      p.setBrush(color);
      p.drawEllipse(QPointF(i == 1 ? 20 : 11, y), 3, 3);
    }
  } else {
    return {};
  }
  return QIcon(pm);
}

void fill(QMenu* menu, const QList<MenuItem>& items, const Handler& handler,
          const PanelFactory& panel) {
  menu->clear();
  menu->setToolTipsVisible(true);
  const bool dark = darkPalette();
  for (const MenuItem& m : items) {
    if (m.kind == MenuItem::Kind::separator) {
      menu->addSeparator();
      continue;
    }
    if (m.kind == MenuItem::Kind::bandwidth) {
      if (QWidget* w = panel ? panel() : nullptr) {
        auto* a = new QWidgetAction(menu);
        a->setDefaultWidget(w);
        menu->addAction(a);
      }
      continue;
    }
    QAction* a = nullptr;
    const QColor fg = tintColor(m.tint, dark);
    switch (m.look) {
      case MenuLook::statusOn:
        a = barAction(menu, m, mono(12, QFont::Bold), fg);
        break;
      case MenuLook::statusOff:
        a = labelAction(menu, m, mono(12, QFont::Medium), fg);
        break;
      case MenuLook::styled:
        a = m.enabled ? new QAction(m.text, menu) : styledLabelAction(menu, m, fg);
        break;
      case MenuLook::note:
        a = noteAction(menu, m, fg);
        break;
      case MenuLook::monoSecondary:
        if (m.submenu.isEmpty() && !m.checked) {
          a = labelAction(menu, m, mono(11, QFont::Normal), fg);
          break;
        }
        [[fallthrough]];
      default:
        a = new QAction(m.text, menu);
    }
    if (m.look == MenuLook::styled) {
      QFont f = menu->font();
      f.setPointSize(14);
      f.setWeight(QFont::DemiBold);
      a->setFont(f);
    }
    if (!m.symbol.isEmpty()) a->setIcon(symbol(m.symbol, fg));
    if (m.indent > 0) a->setText(QStringLiteral("    ") + m.text);
    if (m.checked) {
      a->setCheckable(true);
      a->setChecked(*m.checked);
    }
    if (!m.toolTip.isEmpty()) a->setToolTip(m.toolTip);
    if (!m.shortcut.isEmpty()) a->setShortcut(QKeySequence(m.shortcut));
    a->setData(m.data);
    a->setEnabled(m.enabled);
    if (!m.submenu.isEmpty()) {
      auto* sub = new QMenu(m.text, menu);
      sub->installEventFilter(new SubmenuSide(sub));
      fill(sub, m.submenu, handler, panel);
      a->setMenu(sub);
    }
    if (m.action != MenuAction::none && m.enabled) {
      const MenuAction act = m.action;
      const QString data = m.data;
      QObject::connect(a, &QAction::triggered, menu, [handler, act, data] { handler(act, data); });
      if (auto* wa = qobject_cast<QWidgetAction*>(a)) {
        wa->defaultWidget()->setCursor(Qt::PointingHandCursor);
        wa->defaultWidget()->installEventFilter(new ClickToTrigger(a, menu));
      }
    }
    menu->addAction(a);
  }
}

}  // namespace StatusMenuView
