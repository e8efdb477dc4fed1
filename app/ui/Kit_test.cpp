// The kit's promises, each on real widgets: the wheel never changes an unfocused control, long
// text gives way instead of pushing buttons out, Escape closes a pop-up before the window, the
// focus starts in the first empty field, and windows stay on their screen.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/testing/LayoutCheck.h"
#include "app/testing/Wheel.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Form.h"
#include "app/ui/Buttons.h"
#include "app/ui/ListRow.h"
#include "app/ui/ScrollPage.h"
#include "app/ui/WheelSafe.h"

namespace {

// A page taller than its window, the controls in the middle of it.
struct Page {
  QScrollArea area;
  QWidget body;
  ui::ComboBox* combo;
  ui::SpinBox* spin;
  Page() {
    auto* col = new QVBoxLayout(&body);
    col->addSpacing(600);
    combo = new ui::ComboBox(&body);
    combo->addItems({"one", "two", "three"});
    spin = new ui::SpinBox(&body);
    spin->setValue(5);
    col->addWidget(combo);
    col->addWidget(spin);
    col->addSpacing(600);
    area.setWidget(&body);
    area.setWidgetResizable(true);
    area.resize(300, 300);
    area.show();
    area.ensureWidgetVisible(combo);
    QApplication::processEvents();
  }
};

TEST(WheelSafe, AnUnfocusedControlPassesTheWheelToThePage) {
  Page p;
  for (QWidget* control : {static_cast<QWidget*>(p.combo), static_cast<QWidget*>(p.spin)}) {
    const int before = p.area.verticalScrollBar()->value();
    EXPECT_FALSE(wheelOver(control, -1)) << "handed on to the page";
    EXPECT_EQ(p.combo->currentIndex(), 0);
    EXPECT_EQ(p.spin->value(), 5);
    wheelOver(p.area.viewport(), -1);
    EXPECT_NE(p.area.verticalScrollBar()->value(), before) << "where the page scrolls";
  }
}

// Only focus the user gave counts: the window's first focus may well land on a box.
TEST(WheelSafe, AControlTheUserFocusedTakesTheWheel) {
  Page p;
  QApplication::setActiveWindow(&p.area);
  p.combo->setFocus(Qt::OtherFocusReason);
  wheelOver(p.combo, -1);
  EXPECT_EQ(p.combo->currentIndex(), 0);
  p.combo->setFocus(Qt::OtherFocusReason);
  p.combo->clearFocus();
  p.combo->setFocus(Qt::TabFocusReason);
  wheelOver(p.combo, -1);
  EXPECT_EQ(p.combo->currentIndex(), 1);
  p.spin->setFocus(Qt::MouseFocusReason);
  wheelOver(p.spin, 1);
  EXPECT_EQ(p.spin->value(), 6);
  p.combo->setFocus(Qt::OtherFocusReason);
  wheelOver(p.combo, -1);
  EXPECT_EQ(p.combo->currentIndex(), 1) << "focus moved on without the user";
}

TEST(ElidedLabel, GivesWayToTheButtonsAndTellsTheWholeText) {
  const QList<QString> names = {
      "a", QString(48, 'W'), QString(260, 'n'), QString(1000, QChar(0x0436)),
      QStringLiteral("שלום עולם הרשת של המשפחה שלנו עם שם ארוך מאוד מאוד מאוד"),
      QStringLiteral("🏠 Home 👨‍👩‍👧‍👦") + QStringLiteral("😀").repeated(60),
  };
  for (const QString& name : names) {
    QWidget window;
    auto* col = new QVBoxLayout(&window);
    auto* row = new ui::ListRow(name, &window);
    QPushButton* a = row->addButton(new QPushButton("Invite device"));
    QPushButton* b = row->addButton(new QPushButton("Delete"));
    col->addWidget(row);
    window.resize(360, 80);
    window.show();
    LayoutCheck::settle(&window);
    for (QPushButton* btn : {a, b}) {
      const QRect in(btn->mapTo(&window, QPoint()), btn->size());
      EXPECT_TRUE(window.rect().contains(in)) << name.size() << " chars";
      EXPECT_GE(btn->width(), btn->sizeHint().width());
    }
    ui::ElidedLabel* t = row->title();
    const bool fits = t->fontMetrics().horizontalAdvance(name) <= t->contentsRect().width();
    EXPECT_EQ(t->isElided(), !fits) << name.size();
    EXPECT_EQ(t->toolTip(), fits ? QString() : name);
    EXPECT_EQ(t->text(), name);
    EXPECT_EQ(LayoutCheck::faults(&window).join('\n').toStdString(), "");
  }
}

TEST(ShortName, CutsWholeCharactersOnly) {
  EXPECT_EQ(ui::shortName("Home"), "Home");
  EXPECT_EQ(ui::shortName(QString(50, 'x'), 10), QString(10, 'x') + QChar(0x2026));
  // A family emoji is one character to the reader, seven code units to the computer.
  const QString family = QStringLiteral("👨‍👩‍👧‍👦");
  EXPECT_EQ(ui::shortName(family.repeated(5), 2), family.repeated(2) + QChar(0x2026));
  EXPECT_EQ(ui::shortName("two\nlines"), "two lines");
}

struct Form {
  QWidget window;
  QLineEdit *server, *email;
  QComboBox* combo;
  QPushButton *cancel, *ok;
  QSignalSpy *okSpy, *cancelSpy;
  Form() {
    auto* col = new QVBoxLayout(&window);
    server = new QLineEdit("vpn.example:8446", &window);
    email = new QLineEdit(&window);
    combo = new ui::ComboBox(&window);
    combo->addItems({"a", "b"});
    cancel = new QPushButton("Cancel", &window);
    ok = new QPushButton("OK", &window);
    for (QWidget* w : std::initializer_list<QWidget*>{server, email, combo, cancel, ok})
      col->addWidget(w);
    ui::bindDefault(&window, ok, cancel);
    ui::adoptWindow(&window, {300, 200});
    okSpy = new QSignalSpy(ok, &QPushButton::clicked);
    cancelSpy = new QSignalSpy(cancel, &QPushButton::clicked);
    window.show();
    QApplication::setActiveWindow(&window);
    QApplication::processEvents();
  }
  ~Form() {
    delete okSpy;
    delete cancelSpy;
  }
};

TEST(FormKeys, FocusStartsInTheFirstEmptyField) {
  Form f;
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.email->hasFocus(); }, 5000));
  f.email->setText("me@example.com");
  f.server->clear();
  EXPECT_EQ(ui::focusFirstField(&f.window), f.server);
  f.server->setText("x");
  EXPECT_EQ(ui::focusFirstField(&f.window), f.server) << "all filled: the first field";
}

TEST(FormKeys, ReturnIsTheDefaultActionAndEscapeClosesAPopupFirst) {
  Form f;
  QTest::keyClick(f.email, Qt::Key_Return);
  EXPECT_EQ(f.okSpy->count(), 1);
  f.ok->setEnabled(false);
  QTest::keyClick(f.email, Qt::Key_Return);
  EXPECT_EQ(f.okSpy->count(), 1) << "a disabled action is not taken";

  f.combo->setFocus();
  f.combo->showPopup();
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
  QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, 5000));
  EXPECT_EQ(f.cancelSpy->count(), 0) << "Escape closed the list, not the window";
  EXPECT_TRUE(f.window.isVisible());
  QTest::keyClick(f.combo, Qt::Key_Escape);
  EXPECT_EQ(f.cancelSpy->count(), 1);
}

// Return on a focused button presses that button, as Space does, and never the default action
// instead; a checkbox keeps Return for the default action.
TEST(FormKeys, ReturnPressesTheFocusedButton) {
  Form f;
  auto* box = new QCheckBox("remember", &f.window);
  f.window.layout()->addWidget(box);
  box->show();
  for (const auto& [key, mods] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                  {Qt::Key_Enter, Qt::KeypadModifier}}) {
    f.okSpy->clear();
    f.cancelSpy->clear();
    f.cancel->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.cancel->hasFocus(); }, 5000));
    QTest::keyClick(f.cancel, key, mods);
    EXPECT_EQ(f.cancelSpy->count(), 1) << key;
    EXPECT_EQ(f.okSpy->count(), 0) << key;
    f.ok->setFocus();
    QTest::keyClick(f.ok, key, mods);
    EXPECT_EQ(f.okSpy->count(), 1) << key;
  }
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(f.okSpy->count(), 2) << "the default action";
  // A choice drawn as a button is chosen with Return too.
  auto* choice = new QPushButton("week", &f.window);
  choice->setCheckable(true);
  f.window.layout()->addWidget(choice);
  choice->show();
  choice->setFocus();
  QTest::keyClick(choice, Qt::Key_Return);
  EXPECT_TRUE(choice->isChecked());
  EXPECT_EQ(f.okSpy->count(), 2);
}

TEST(FormKeys, TheFocusComesBackWhenABusyFormIsEnabledAgain) {
  Form f;
  f.email->setText("me@example.com");
  f.email->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.email->hasFocus(); }, 5000));
  const QList<QWidget*> fields{f.server, f.email};
  ui::setFieldsBusy(&f.window, fields, true);
  EXPECT_FALSE(f.email->isEnabled());
  ui::setFieldsBusy(&f.window, fields, true);  // refreshed while still busy
  ui::setFieldsBusy(&f.window, fields, false);
  EXPECT_TRUE(f.email->hasFocus());
  EXPECT_EQ(f.email->selectedText(), "me@example.com");
  // Without a field focused when the work began, nothing takes the focus afterwards.
  f.ok->setFocus();
  ui::setFieldsBusy(&f.window, fields, true);
  ui::setFieldsBusy(&f.window, fields, false);
  EXPECT_FALSE(f.email->hasFocus());
}

TEST(FormKeys, CtrlWAndAnUnboundEscapeCloseTheWindow) {
  {
    Form f;
    QTest::keyClick(f.email, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(f.window.isVisible());
  }
  QWidget window;
  auto* field = new QLineEdit(&window);
  (new QVBoxLayout(&window))->addWidget(field);
  ui::adoptWindow(&window, {200, 100});
  window.show();
  QApplication::setActiveWindow(&window);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(window.isVisible());
}

// Content that would like more room than the screen has and scrolls with less, as a window's
// page in a scroll area does.
class Page2 : public QWidget {
 public:
  using QWidget::QWidget;
  int want = 100;
  QSize sizeHint() const override { return {100, want}; }
  QSize minimumSizeHint() const override { return {100, 50}; }
};

TEST(FitToScreen, AGrowingWindowStaysOnItsScreenAndShrinksBack) {
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget window;
  auto* col = new QVBoxLayout(&window);
  auto* page = new Page2(&window);
  col->addWidget(page);
  ui::adoptWindow(&window, {300, 200});
  window.resize(300, 200);
  window.move(free.topLeft() + QPoint(10, free.height() / 2));
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(window.size(), QSize(300, 200));

  page->want = free.height() / 2 + 100;  // taller than its base, and than the room below it
  page->updateGeometry();
  LayoutCheck::settle(&window);
  EXPECT_GT(window.height(), 200) << "grown to its content";
  EXPECT_TRUE(free.contains(window.frameGeometry())) << "moved up onto the screen";

  page->want = free.height() * 2;
  page->updateGeometry();
  LayoutCheck::settle(&window);
  EXPECT_LE(window.frameGeometry().height(), free.height());
  EXPECT_TRUE(free.contains(window.frameGeometry()));
  EXPECT_EQ(LayoutCheck::faults(&window).join('\n').toStdString(), "");

  page->want = 100;
  page->updateGeometry();
  LayoutCheck::settle(&window);
  EXPECT_EQ(window.height(), 200) << "back to its own size";
}

// A window the screen's panels leave too little room for: its frame, title bar included, lies
// within the free area (the title stays out from under a top panel, where it could not be
// dragged), the inside cut to what is left.
TEST(FitToScreen, TheWholeFrameLiesWithinTheFreeArea) {
  const QRect free(0, 30, 1024, 738);  // 1024x768 under a 30 px top panel
  const struct {
    const char* what;
    QMargins frame;
    QRect client, placed;
  } cases[] = {
      {"taller than the room", {0, 30, 0, 0}, {100, 30, 600, 738}, {100, 60, 600, 708}},
      {"at the screen's corner", {0, 32, 0, 0}, {0, 0, 400, 300}, {0, 62, 400, 300}},
      {"off the bottom right", {0, 30, 0, 0}, {900, 700, 300, 200}, {724, 568, 300, 200}},
      {"bordered, off the left", {4, 28, 4, 4}, {-50, 100, 300, 200}, {4, 100, 300, 200}},
      {"wider than the screen", {4, 28, 4, 4}, {10, 200, 2000, 200}, {4, 200, 1016, 200}},
      {"already inside", {0, 30, 0, 0}, {200, 200, 300, 200}, {200, 200, 300, 200}},
  };
  for (const auto& c : cases) {
    const QRect placed = ui::placeWithin(free, c.frame, c.client);
    EXPECT_EQ(placed, c.placed) << c.what;
    EXPECT_TRUE(free.contains(placed.marginsAdded(c.frame))) << c.what;
  }
}

// Before the window manager has framed a window its title bar's height is unknown: the window
// shown tall at the screen's top leaves room above it for one, not only a smaller height. (A
// frame the platform names at once is kept inside the free area; on one that names none, as
// under small-screen.json, the title's room is guessed.)
TEST(FitToScreen, ATallWindowShownAtTheTopLeavesRoomForItsTitle) {
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget window;
  auto* col = new QVBoxLayout(&window);
  auto* content = new QWidget;
  auto* inner = new QVBoxLayout(content);
  auto* filler = new QWidget(content);
  filler->setFixedHeight(free.height() * 2);
  inner->addWidget(filler);
  col->addWidget(new ui::ScrollPage(content), 1);
  ui::adoptWindow(&window, {300, 200});
  window.move(free.topLeft());
  window.show();
  LayoutCheck::settle(&window);
  const int frameTop = window.geometry().top() - window.frameGeometry().top();
  EXPECT_GE(window.geometry().top() - (frameTop > 0 ? frameTop : 32), free.top())
      << "title bar inside the free area";
  EXPECT_TRUE(free.contains(window.frameGeometry()));
  EXPECT_LT(window.height(), free.height()) << "the page scrolls";
}

// A window whose page grows shows all of it while its screen has room, scrolls only beyond that
// with its buttons kept in view, and gives the height back when the page shrinks again.
TEST(ScrollPage, TheWindowGrowsToShowThePageAndShrinksBack) {
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget window;
  auto* col = new QVBoxLayout(&window);
  auto* content = new QWidget;
  auto* filler = new QWidget(content);
  auto* inner = new QVBoxLayout(content);
  inner->addWidget(filler);
  inner->addStretch();
  auto* page = new ui::ScrollPage(content);
  col->addWidget(page, 1);
  col->addWidget(ui::button("close", "Close", &window), 0, Qt::AlignRight);
  ui::adoptWindow(&window, {300, 0});
  filler->setFixedHeight(120);
  window.show();
  LayoutCheck::settle(&window);
  const int small = window.height();
  EXPECT_LE(-page->shortfall(), 24) << "no blank under the page";

  filler->setFixedHeight(free.height() / 2);
  LayoutCheck::settle(&window);
  EXPECT_GE(window.height(), small + free.height() / 2 - 120);
  EXPECT_FALSE(page->verticalScrollBar()->isVisible());
  EXPECT_EQ(LayoutCheck::faults(&window).join('\n').toStdString(), "");

  filler->setFixedHeight(free.height() * 2);
  LayoutCheck::settle(&window);
  EXPECT_LE(window.frameGeometry().height(), free.height());
  EXPECT_TRUE(page->verticalScrollBar()->isVisible());
  EXPECT_EQ(LayoutCheck::faults(&window).join('\n').toStdString(), "") << "the button stays in view";

  filler->setFixedHeight(120);
  LayoutCheck::settle(&window);
  EXPECT_EQ(window.height(), small) << "back to its own size";
}

// Every window opens in the middle of its screen at the size its content gave it, wherever it
// was put before it was shown and whatever size it had then (a window sized by its content
// before its first showing was placed for another size: against an edge or past the bottom).
TEST(FitToScreen, EveryWindowOpensCentredOnItsScreen) {
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  const struct {
    const char* what;
    QSize base;
    int content;  // the page's height
    QPoint before;  // where it was put before it was shown
  } cases[] = {
      {"put at the left edge", {420, 340}, 100, {1, 200}},
      {"sized by its content, put for a smaller size", {520, 0}, free.height() * 2 / 3,
       {free.center().x() - 260, free.center().y()}},
      {"taller than its screen", {520, 0}, free.height() * 2, {0, 0}},
      {"never moved", {300, 200}, 50, {-1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;
    auto* col = new QVBoxLayout(&window);
    auto* content = new QWidget;
    auto* inner = new QVBoxLayout(content);
    auto* filler = new QWidget(content);
    filler->setFixedHeight(c.content);
    inner->addWidget(filler);
    col->addWidget(new ui::ScrollPage(content), 1);
    window.resize(c.base.expandedTo({1, 1}));
    ui::adoptWindow(&window, c.base);
    if (c.before.x() >= 0) window.move(c.before);
    window.show();
    LayoutCheck::settle(&window);
    // The frame, title bar included (guessed as the kit does where the platform names none).
    QRect frame = window.frameGeometry();
    if (frame == window.geometry()) frame.setTop(frame.top() - 32);
    EXPECT_TRUE(free.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " "
                                      << frame.width() << "x" << frame.height();
    EXPECT_LE(std::abs(frame.center().x() - free.center().x()), 1) << frame.x();
    EXPECT_LE(std::abs(frame.center().y() - free.center().y()), 1) << frame.y();
  }
}

// A window opened again comes up as at its first opening, centred at the size its content now
// gives it (one that had grown to the screen's height, an invite shown, and opens again with
// less was left at the screen's top); one the user moved opens where they left it.
TEST(FitToScreen, AWindowOpenedAgainIsPlacedAsAtItsFirstOpening) {
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  const auto frameOf = [](const QWidget& w) {
    QRect frame = w.frameGeometry();
    if (frame == w.geometry()) frame.setTop(frame.top() - 32);
    return frame;
  };
  for (const bool movedByUser : {false, true}) {
    SCOPED_TRACE(movedByUser ? "moved by the user" : "left where it was put");
    QWidget window;
    auto* col = new QVBoxLayout(&window);
    auto* content = new QWidget;
    auto* inner = new QVBoxLayout(content);
    auto* filler = new QWidget(content);
    filler->setFixedHeight(120);
    inner->addWidget(filler);
    col->addWidget(new ui::ScrollPage(content), 1);
    ui::adoptWindow(&window, {420, 0});
    window.show();
    LayoutCheck::settle(&window);
    const QRect first = frameOf(window);
    filler->setFixedHeight(free.height() * 2);  // grows to the screen's whole height
    LayoutCheck::settle(&window);
    ASSERT_LE(std::abs(frameOf(window).top() - free.top()), 1);
    QPoint left;
    if (movedByUser) {
      window.move(free.left() + 10, window.y() + 40);
      LayoutCheck::settle(&window);
      left = window.pos();
    }
    window.close();
    filler->setFixedHeight(120);  // what it shows the next time
    window.show();
    LayoutCheck::settle(&window);
    const QRect again = frameOf(window);
    EXPECT_TRUE(free.contains(again));
    EXPECT_EQ(again.size(), first.size());
    if (movedByUser)
      EXPECT_EQ(window.pos(), left);
    else
      EXPECT_EQ(again.topLeft(), first.topLeft())
          << again.x() << "," << again.y() << " first at " << first.x() << "," << first.y();
  }
}

TEST(LimitLength, KeepsTheTextAndSaysWhy) {
  QLineEdit field;
  QLabel line;
  bool fits = true;
  ui::limitLength(&field, 5, &line, [&](bool f) { fits = f; });
  field.setText("123456");
  EXPECT_FALSE(fits);
  EXPECT_EQ(field.text(), "123456") << "nothing typed is lost";
  EXPECT_FALSE(line.isHidden());
  EXPECT_EQ(line.text(), ui::tooLongMessage(5));
  field.setText(QStringLiteral("😀😀😀😀😀"));  // five characters, ten code units
  EXPECT_TRUE(fits);
  EXPECT_TRUE(line.isHidden());
}

}  // namespace
