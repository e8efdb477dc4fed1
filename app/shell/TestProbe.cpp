/*
 * Reports what menus, windows, focus, the icon and notifications show to files named by
 * environment variables. Each entry point reads its variable and does nothing when it is empty or
 * unset. Menus and windows are followed by event filters and zero-interval single-shot timers,
 * which gather a burst of changes into one write from the event loop. The helper objects are
 * children of the menu or window they follow and are deleted with it. A report is built in memory
 * and replaces its file, except that notifications are appended in place.
 */
#include "app/shell/TestProbe.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QTextEdit>
#include <QTimer>

namespace TestProbe {
namespace {

QString target(const char* variable) { return qEnvironmentVariable(variable); }

// Failure is silent: when the file cannot be opened, or commit() fails, the previous report stays
// in place.
void replace(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write(bytes);
  f.commit();
}

// Tabs and newlines delimit the reports' fields and records, so each one inside a value becomes a
// space.
QByteArray oneLine(QString text) {
  text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text.toUtf8();
}

QByteArray items(QMenu* menu) {
  const bool visible = menu->isVisible();
  QByteArray out;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) continue;
    // A default QRect has position 0,0 and size 0 by 0, which gives the four zeros of a hidden
    // menu without a branch of its own.
    QRect r;
    if (visible) {
      const QRect local = menu->actionGeometry(a);
      r = QRect(menu->mapToGlobal(local.topLeft()), local.size());
    }
    out += QByteArray::number(r.x()) + '\t' + QByteArray::number(r.y()) + '\t' +
           QByteArray::number(r.width()) + '\t' + QByteArray::number(r.height()) + '\t' +
           (a->isEnabled() ? "1" : "0") + '\t' + oneLine(a->text()) + '\n';
  }
  return out;
}

void writeMenu(QMenu* menu, const QString& path) {
  QByteArray out = menu->isVisible() ? "visible\n" : "hidden\n";
  out += items(menu);
  // findChildren searches the whole tree, so open submenus at any depth are listed. The first line
  // of the report speaks for the top menu alone.
  for (QMenu* sub : menu->findChildren<QMenu*>())
    if (sub->isVisible()) out += items(sub);
  replace(path, out);
}

// Coalesces the many events of one rebuild into one write after the menu has laid itself out.
class MenuWatch : public QObject {
 public:
  // The menu is the parent, so menu_ outlives its use in the timer's slot. Starting a running
  // timer restarts it, so ten ActionAdded events in one pass of the event loop end in one write.
  MenuWatch(QMenu* menu, QString path) : QObject(menu), menu_(menu), path_(std::move(path)) {
    timer_.setSingleShot(true);
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, [this] { writeMenu(menu_, path_); });
  }
  bool eventFilter(QObject*, QEvent* e) override {
    // Submenus are children of the menu, made anew with every rebuild: each is watched too,
    // from its polish, which comes before it is first shown.
    if (e->type() == QEvent::ChildPolished)
      if (auto* sub = qobject_cast<QMenu*>(static_cast<QChildEvent*>(e)->child()))
        if (!watched_.contains(sub)) {
          // With the filter on the submenu as well, its own ChildPolished events bring in deeper
          // submenus.
          watched_.insert(sub);
          sub->installEventFilter(this);
          // A later submenu may be allocated at the same address; unless the old entry is removed,
          // it would pass for watched and get no filter.
          connect(sub, &QObject::destroyed, this, [this, sub] { watched_.remove(sub); });
        }
    switch (e->type()) {
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::ActionAdded:
      case QEvent::ActionChanged:
      case QEvent::ActionRemoved:
      case QEvent::Move:
      case QEvent::Resize:
        timer_.start();
        break;
      default:
        break;
    }
    // False lets the event go on to the menu, so watching does not change how it behaves.
    return false;
  }

 private:
  QMenu* menu_;
  QSet<QObject*> watched_;
  QString path_;
  QTimer timer_;
};

// The old content is read back and written again with the new block, so the file grows while still
// being replaced whole. The pointer is null when the window was deleted before the timer fired.
void appendWindow(const QPointer<QWidget>& w, const QString& path) {
  if (!w) return;
  QFile old(path);
  QByteArray out = old.open(QIODevice::ReadOnly) ? old.readAll() : QByteArray();
  out += "window\t" + oneLine(w->windowTitle()) + '\n';
  for (QLineEdit* e : w->findChildren<QLineEdit*>())
    out += "field\t" + oneLine(e->objectName()) + '\t' + oneLine(e->text()) + '\n';
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
    // Visibility is judged relative to w: a button hidden by itself or by a parent inside the
    // window is left out, even though w itself may be hidden.
    if (!b->isVisibleTo(w)) continue;
    // For an 80 by 20 button at 100,40 in the window, the rect's centre is 39,9 (integer halves of
    // 79 and 19), so 139,49 is written.
    const QPoint c = b->mapTo(w.data(), b->rect().center());
    out += "button\t" + oneLine(b->text()) + '\t' + QByteArray::number(c.x()) + '\t' +
           QByteArray::number(c.y()) + '\n';
  }
  for (QTextEdit* e : w->findChildren<QTextEdit*>())
    for (const QString& line : e->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      out += "text\t" + oneLine(e->objectName()) + '\t' + oneLine(line) + '\n';
  for (QLabel* l : w->findChildren<QLabel*>())
    if (!l->objectName().isEmpty() && l->isVisibleTo(w) && !l->text().isEmpty())
      out += "label\t" + oneLine(l->objectName()) + '\t' + oneLine(l->text()) + '\n';
  replace(path, out);
}

}  // namespace

void watchMenu(QMenu* menu) {
  const QString path = target("NV_TEST_MENU_GEOMETRY");
  if (path.isEmpty() || !menu) return;
  menu->installEventFilter(new MenuWatch(menu, path));
  // The first report is written at once, so the file need not wait for the menu's first event.
  writeMenu(menu, path);
}

void noteWindow(QWidget* window) {
  const QString path = target("NV_TEST_WINDOWS");
  if (path.isEmpty() || !window) return;
  // After the window's content has been built and filled.
  QTimer::singleShot(0, window, [path, w = QPointer<QWidget>(window)] { appendWindow(w, path); });
  // Text views report their changes once per window, however often it is brought forward.
  if (window->property("nvProbeWatched").toBool()) return;
  // Everything below is set up once per window; a repeated call has only queued its one block
  // above.
  window->setProperty("nvProbeWatched", true);
  // Text changes and activations share this timer, so a burst of both appends a single block.
  auto* again = new QTimer(window);
  again->setSingleShot(true);
  again->setInterval(0);
  QObject::connect(again, &QTimer::timeout, window,
                   [path, w = QPointer<QWidget>(window)] { appendWindow(w, path); });
  // Views made later (a window whose content is rebuilt) are found when they are polished.
  struct Watch : QObject {
    QTimer* again;
    explicit Watch(QWidget* w, QTimer* t) : QObject(w), again(t) {}
    // The property marks views already connected, so hook() can run repeatedly without piling up
    // connections.
    void hook(QWidget* root) {
      for (QTextEdit* e : root->findChildren<QTextEdit*>())
        if (!e->property("nvProbeText").toBool()) {
          e->setProperty("nvProbeText", true);
          QObject::connect(e, &QTextEdit::textChanged, again, qOverload<>(&QTimer::start));
        }
    }
  };
  // Activated again (a test brings it forward from outside): what it shows now.
  struct Activation : QObject {
    QTimer* again;
    Activation(QWidget* w, QTimer* t) : QObject(w), again(t) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::WindowActivate) again->start();
      return false;
    }
  };
  new Activation(window, again);
  auto* watch = new Watch(window, again);
  watch->hook(window);
  // Views are hooked now, once more from the event loop, and after each firing of the timer, which
  // picks up views created in between.
  QObject::connect(again, &QTimer::timeout, watch, [watch, window] { watch->hook(window); });
  QTimer::singleShot(0, watch, [watch, window] { watch->hook(window); });
}

void noteIcon(const QString& look) {
  const QString path = target("NV_TEST_ICON");
  if (!path.isEmpty()) replace(path, oneLine(look) + '\n');
}

void noteNotification(const QString& title, const QString& text) {
  const QString path = target("NV_TEST_NOTIFICATIONS");
  if (path.isEmpty()) return;
  // Appending keeps the earlier notifications, and the line goes out in a single write call.
  QFile f(path);
  if (f.open(QIODevice::Append)) f.write(oneLine(title) + '\t' + oneLine(text) + '\n');
}

void watchFocus() {
  const QString path = target("NV_TEST_FOCUS");
  if (path.isEmpty()) return;
  // Nothing is written until the focus first changes. The path is captured here, so a later change
  // of the variable has no effect.
  QObject::connect(qApp, &QApplication::focusChanged, qApp, [path](QWidget*, QWidget* now) {
    QByteArray out;
    if (now)
      out = oneLine(now->window()->windowTitle()) + '\t' + now->metaObject()->className() + '\t' +
            oneLine(now->objectName()) + '\n';
    replace(path, out);
  });
}

}  // namespace TestProbe
