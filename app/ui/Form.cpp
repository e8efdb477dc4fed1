#include "app/ui/Form.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMargins>
#include <QRect>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVariant>
#include <algorithm>

#include "app/core/L.h"
#include "app/ui/ScrollPage.h"

namespace ui {

namespace {

// A pop-up open above the window (a combo box's list, a menu) takes Escape before the window.
bool closeOpenPopup() {
  QWidget* popup = QApplication::activePopupWidget();
  if (!popup) return false;
  popup->close();
  return true;
}

bool usable(const QLineEdit* e) {
  return e->isVisible() && e->isEnabled() && !e->isReadOnly() && e->focusPolicy() != Qt::NoFocus;
}

// What a top-level window does for itself: Escape that no control took, each showing's focus,
// and its size on the screen whenever its content asks for another.
class WindowKeeper : public QObject {
 public:
  WindowKeeper(QWidget* window, QSize base, bool focusFields)
      : QObject(window), window_(window), base_(base), focusFields_(focusFields) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != window_) return false;
    switch (e->type()) {
      case QEvent::KeyPress: {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Escape && k->modifiers() == Qt::NoModifier) {
          window_->close();
          return true;
        }
        break;
      }
      case QEvent::WindowActivate:
        // By its first activation the window manager has framed the window, whose first fitting
        // and centring guessed the title bar's height: both are done again now, and not later,
        // when the content first grows (a window that then moved by those few pixels looked as
        // if it jumped).
        if (placed_ && !framed_) {
          framed_ = true;
          QTimer::singleShot(0, this, [this] {
            if (fitting_ || !window_->isVisible() ||
                window_->frameGeometry() == window_->geometry())
              return;
            fitting_ = true;
            fitToScreen(window_, base_);
            centreOnScreen(window_);
            fitted_ = window_->size();
            putAt_ = window_->pos();
            fitting_ = false;
          });
        }
        break;
      case QEvent::Show:
        // After the content's own show handling, which may fill fields in.
        if (focusFields_)
          QTimer::singleShot(0, window_, [w = window_] {
            if (w && w->isVisible()) focusFirstField(w);
          });
        [[fallthrough]];
      case QEvent::LayoutRequest:
      case QEvent::ScreenChangeInternal:
        if (!fitting_) {
          fitting_ = true;
          // A size the user gave by hand becomes the one to return to (one the layout forced,
          // its minimum, does not).
          const QSize now = window_->size();
          if (fitted_.isValid() && now != fitted_ && now.height() != window_->minimumHeight() &&
              now.width() != window_->minimumWidth())
            base_ = now;
          // Opened again where it was last put (the user did not move it), it is placed as the
          // first time: a window that had grown to the screen's height and now shows less was
          // left at the screen's top.
          const bool again = e->type() == QEvent::Show && placed_ && window_->pos() == putAt_;
          fitToScreen(window_, base_);
          // The first showing puts it in the middle of its screen, at the size it now has:
          // where it was put before its content was laid out was worked out for another size.
          if (e->type() == QEvent::Show && (!placed_ || again)) {
            placed_ = true;
            framed_ = false;
            centreOnScreen(window_);
          }
          fitted_ = window_->size();
          putAt_ = window_->pos();
          fitting_ = false;
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget* window_;
  QSize base_;
  QSize fitted_;  // the size the last fitting left
  QPoint putAt_;  // where the last fitting left it; elsewhere, the user moved it
  bool focusFields_;
  bool fitting_ = false;
  bool placed_ = false;
  bool framed_ = false;  // fitted again once the window manager framed it
};

// Return or Enter on a focused button presses that button, as Space does: the window's default
// action is for Return typed anywhere else. A button in a dialog that is its default already
// presses itself; the others ignore the key, so without this it reached the window's default.
class ButtonReturn : public QObject {
 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::ShortcutOverride && e->type() != QEvent::KeyPress) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() != Qt::Key_Return && k->key() != Qt::Key_Enter) return false;
    if (k->modifiers() & ~Qt::KeypadModifier) return false;
    auto* b = qobject_cast<QAbstractButton*>(o);
    if (!b || !b->isEnabled() || !b->hasFocus()) return false;
    // Checkboxes and radio buttons keep Space alone: Return stays the form's default action.
    if (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b)) return false;
    // Overriding the shortcut keeps the default action's Return binding from taking the key.
    k->accept();
    if (e->type() == QEvent::KeyPress && !k->isAutoRepeat()) b->click();
    return true;
  }
};

}  // namespace

void pressFocusedButtonsWithReturn() {
  static QPointer<QObject> installed;
  if (installed || !qApp) return;
  installed = new ButtonReturn;
  installed->setParent(qApp);
  qApp->installEventFilter(installed);
}

void bindDefault(QWidget* view, QPushButton* primary, QPushButton* cancel) {
  bindDefault(view, QList<QPushButton*>{primary}, cancel);
}

void bindDefault(QWidget* view, const QList<QPushButton*>& primaries, QPushButton* cancel) {
  QList<QPointer<QPushButton>> actions;
  for (QPushButton* b : primaries) actions << b;
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* s = new QShortcut(QKeySequence(key), view);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(s, &QShortcut::activated, view, [actions] {
      for (const QPointer<QPushButton>& b : actions)
        if (b && b->isEnabled() && b->isVisible()) return b->click();
    });
  }
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), view);
  esc->setContext(Qt::WidgetWithChildrenShortcut);
  QPointer<QPushButton> c(cancel);
  QObject::connect(esc, &QShortcut::activated, view, [view, c] {
    if (closeOpenPopup()) return;
    if (c && c->isVisible()) {
      if (c->isEnabled()) c->click();
    } else {
      view->window()->close();
    }
  });
}

QLineEdit* focusFirstField(QWidget* root) {
  QList<QLineEdit*> fields;
  // The focus chain is the order Tab takes, which is the order the user reads the form in.
  for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
    auto* e = qobject_cast<QLineEdit*>(w);
    if (e && root->isAncestorOf(e) && usable(e) && !fields.contains(e)) fields << e;
    if (fields.size() > 200) break;
  }
  if (fields.isEmpty()) return nullptr;
  QLineEdit* pick = fields.first();
  for (QLineEdit* e : fields)
    if (e->text().isEmpty()) {
      pick = e;
      break;
    }
  pick->setFocus(Qt::OtherFocusReason);
  return pick;
}

void setFieldsBusy(QWidget* form, const QList<QWidget*>& fields, bool busy) {
  static const char* const kHeld = "nvFocusWhileBusy";
  if (busy) {
    const int at = fields.indexOf(QApplication::focusWidget());
    if (at >= 0) form->setProperty(kHeld, at);
  }
  for (QWidget* w : fields) w->setEnabled(!busy);
  if (busy) return;
  const QVariant held = form->property(kHeld);
  form->setProperty(kHeld, QVariant());
  const int at = held.isValid() ? held.toInt() : -1;
  if (at < 0 || at >= fields.size()) return;
  QWidget* w = fields[at];
  if (!w->isVisible() || !w->isEnabled()) return;
  w->setFocus(Qt::OtherFocusReason);
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
}

void adoptWindow(QWidget* window, QSize base, bool focusFields) {
  pressFocusedButtonsWithReturn();
  auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), window);
  close->setContext(Qt::WindowShortcut);
  QObject::connect(close, &QShortcut::activated, window, [window] {
    if (!closeOpenPopup()) window->close();
  });
  window->installEventFilter(new WindowKeeper(window, base, focusFields));
}

QRect placeWithin(const QRect& free, const QMargins& frame, const QRect& client) {
  const QSize room(free.width() - frame.left() - frame.right(),
                   free.height() - frame.top() - frame.bottom());
  QRect f = QRect(client.topLeft(), client.size().boundedTo(room)).marginsAdded(frame);
  if (f.right() > free.right()) f.moveRight(free.right());
  if (f.bottom() > free.bottom()) f.moveBottom(free.bottom());
  if (f.left() < free.left()) f.moveLeft(free.left());
  if (f.top() < free.top()) f.moveTop(free.top());
  return f.marginsRemoved(frame);
}

namespace {

QScreen* screenOf(const QWidget* window) {
  QScreen* screen = window->screen();
  return screen ? screen : QGuiApplication::primaryScreen();
}

// The window manager's frame is outside the widget; before the first showing it is unknown
// and a title bar's worth is kept free above the window, where the title will go: placed by
// its inside alone, a tall window had its title bar pushed under a panel at the screen's top.
QMargins frameOf(const QWidget* window) {
  QMargins frame;
  if (window->isVisible()) {
    const QRect outer = window->frameGeometry(), inner = window->geometry();
    frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                     outer.right() - inner.right(), outer.bottom() - inner.bottom());
  }
  if (!window->isVisible() || frame.left() + frame.right() <= 0 ||
      frame.top() + frame.bottom() <= 0)
    frame.setTop(std::max(frame.top(), 32 - frame.bottom()));
  return frame;
}

}  // namespace

QRect centredWithin(const QRect& free, const QMargins& frame, const QSize& size) {
  const QSize outer(size.width() + frame.left() + frame.right(),
                    size.height() + frame.top() + frame.bottom());
  const QPoint at(free.left() + (free.width() - outer.width()) / 2 + frame.left(),
                  free.top() + (free.height() - outer.height()) / 2 + frame.top());
  return placeWithin(free, frame, QRect(at, size));
}

int heightRoom(const QWidget* window) {
  QScreen* screen = screenOf(window);
  if (!screen) return 0;
  const QMargins frame = frameOf(window);
  return screen->availableGeometry().height() - frame.top() - frame.bottom();
}

void centreOnScreen(QWidget* window) {
  QScreen* screen = screenOf(window);
  if (!screen) return;
  const QRect placed =
      centredWithin(screen->availableGeometry(), frameOf(window), window->size());
  if (placed != window->geometry()) window->setGeometry(placed);
}

void fitToScreen(QWidget* window, QSize base) {
  QScreen* screen = screenOf(window);
  if (!screen) return;
  const QMargins frame = frameOf(window);
  const QRect free = screen->availableGeometry();
  const QSize room(free.width() - frame.left() - frame.right(),
                   free.height() - frame.top() - frame.bottom());

  QSize want = base.expandedTo(window->minimumSizeHint());
  if (QLayout* l = window->layout()) l->activate();
  int height = std::max(window->sizeHint().height(), window->minimumSizeHint().height());
  if (QLayout* l = window->layout(); l && l->hasHeightForWidth())
    height = std::max(height, l->totalHeightForWidth(want.width()));
  // Pages grow the window by what they lack and give back what they have to spare.
  int pages = 0, change = 0;
  for (const ScrollPage* page : window->findChildren<ScrollPage*>())
    if (page->isVisibleTo(window)) {
      ++pages;
      change += page->shortfall();
    }
  if (pages) height = std::max(height, window->height() + change);
  want.setHeight(std::max(base.height(), height));
  // The window's own minimum never holds it bigger than its screen.
  window->setMinimumSize(window->minimumSize().boundedTo(room));

  const QRect placed = placeWithin(free, frame, QRect(window->geometry().topLeft(), want));
  if (placed != window->geometry()) window->setGeometry(placed);
}

QString tooLongMessage(int max) {
  return L("Too long: at most %@ characters.", QString::number(max));
}

void limitLength(QLineEdit* field, int max, QLabel* line,
                 std::function<void(bool fits)> onChange) {
  auto check = [field, max, line, onChange] {
    const bool fits = field->text().toUcs4().size() <= max;
    if (line) {
      line->setText(fits ? QString() : tooLongMessage(max));
      line->setVisible(!fits);
    }
    if (onChange) onChange(fits);
  };
  QObject::connect(field, &QLineEdit::textChanged, field, check);
  check();
}

}  // namespace ui
