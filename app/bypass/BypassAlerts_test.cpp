// The alerts of the bypass actions as the widget kit draws them: the keyboard, the order of the
// buttons, the field and the ticks, and their screenshots in English and Russian.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/bypass/BypassActionsWorld.h"
#include "app/core/AppLanguage.h"
#include "app/testing/LayoutCheck.h"
#include "app/ui/AlertBox.h"

namespace {

// An alert takes the keyboard as a window does: the focus on its default button (or its field),
// and Ctrl+W closes it as Cancel would.
TEST(BypassActions, AlertKeys) {
  // The two kinds of alert focus different widgets, so the shortcut has to work from a button and
  // from inside a text field.
  for (bool withField : {false, true}) {
    SCOPED_TRACE(withField ? "with a field" : "plain");
    Alert a{"Title", "Text", {"OK", "Cancel"}};
    if (withField) {
      // An empty string still makes the optional hold a value, and that is what asks for a field.
      a.field = QString();
      a.fieldName = "field";
    }
    std::unique_ptr<QMessageBox> box(ui::makeAlertBox(a));
    box->show();
    // QApplication::focusWidget() is null while none of the application's windows is active, so
    // activation has to come first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(box.get()));
    // The cast gives both branches a common type; QLineEdit and QPushButton pointers do not
    // convert to each other.
    QWidget* first = withField ? static_cast<QWidget*>(box->findChild<QLineEdit*>("field"))
                               : box->findChild<QPushButton*>("alertButton0");
    ASSERT_TRUE(first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == first; }, 5000));
    // The key goes to the focused widget, as real typing would, so a field that swallowed Ctrl+W
    // would fail the test.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !box->isVisible(); }, 5000));
    EXPECT_EQ(box->result(), QDialog::Rejected);
  }
}

// Draws one alert, checks its layout and saves the picture as name-lang.png. The box is built and
// shown without running its own modal loop, so no press is needed to get past it.
void shot(const Alert& a, const QString& name, const QString& lang) {
  std::unique_ptr<QMessageBox> box(ui::makeAlertBox(a));
  box->show();
  box->adjustSize();
  LayoutCheck::settle(box.get());
  // The faults are joined and compared as text, so a failure prints them instead of just a count.
  EXPECT_EQ(LayoutCheck::faults(box.get()).join('\n').toStdString(), "") << name.toStdString();
  // The default button stays the first one and sits rightmost, Cancel to its left; a field
  // spans to the buttons' right edge.
  const auto at = [&](QWidget* w) { return QRect(w->mapTo(box.get(), QPoint()), w->size()); };
  auto* first = box->findChild<QPushButton*>("alertButton0");
  ASSERT_TRUE(first) << name.toStdString();
  EXPECT_EQ(box->defaultButton(), first) << name.toStdString();
  // An alert with a single button has no second one, and the order check is then skipped.
  if (auto* second = box->findChild<QPushButton*>("alertButton1")) {
    EXPECT_GT(at(first).left(), at(second).right()) << name.toStdString();
  }
  if (auto* field = a.field ? box->findChild<QLineEdit*>(a.fieldName) : nullptr) {
    EXPECT_EQ(at(field).right(), at(first).right()) << name.toStdString();
    // This asks the box, not the application, for its focus widget, so it works even if the window
    // never becomes active.
    EXPECT_TRUE(QTest::qWaitFor([&] { return box->focusWidget() == field; }, 5000))
        << name.toStdString() << ": typing goes into the field";
  }
  const QString dir = QStringLiteral(NV_SCREENS_DIR);
  QDir().mkpath(dir);
  const QString path = QStringLiteral("%1/%2-%3.png").arg(dir, name, lang);
  EXPECT_TRUE(box->grab().save(path)) << path.toStdString();
}

TEST(BypassActions, AlertScreenshots) {
  // Each pass stores the language before it builds its World and opens the alerts, so both sets of
  // pictures go through the same steps.
  for (const QString lang : {"en", "ru"}) {
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
    World w;
    BypassActions::Alert captured;
    BypassActions::setAlertRunner([&](const BypassActions::Alert& a) {
      captured = a;
      return -1;
    });
    w.actions.showBypassAdvice(
        BypassAdvisor::Answer{"DE", {{"shop.ru", "local shop, refuses foreign addresses"},
                                     {"gosuslugi.ru", "government services"}}, 3},
        {{"bank.ru", BypassCheck::Verdict::direct, "timeout"}});
    w.answers.clear();
    // The runner is replaced before each action, which gives each alert its own file name. It
    // returns -1, which is not the index of any button, so the alert is drawn without a choice
    // being made.
    BypassActions::setAlertRunner([&](const BypassActions::Alert& a) {
      shot(a, "bypass-advice", lang);
      return -1;
    });
    w.actions.showBypassAdvice(
        BypassAdvisor::Answer{"DE", {{"shop.ru", "local shop, refuses foreign addresses"},
                                     {"gosuslugi.ru", "government services"}}, 3},
        {{"bank.ru", BypassCheck::Verdict::direct, "timeout"}});
    BypassActions::setAlertRunner([&](const BypassActions::Alert& a) {
      shot(a, "bypass-check-direct", lang);
      return -1;
    });
    w.actions.showCheckResult("blocked.example",
                              BypassCheck::Result{"blocked.example", BypassCheck::Verdict::direct,
                                                  "Access denied"});
    BypassActions::setAlertRunner([&](const BypassActions::Alert& a) {
      shot(a, "bypass-check-consent", lang);
      return -1;
    });
    w.actions.agreeToChecks(false);
    BypassActions::setAlertRunner([&](const BypassActions::Alert& a) {
      shot(a, "bypass-advice-consent", lang);
      return -1;
    });
    // waitFor runs the event loop until the coroutine ends, so the picture is taken before the
    // next runner is installed.
    QCoro::waitFor(w.actions.askBypassAdvice());
    // With consent stored and the tunnel marked connected, askCheckSite gets as far as the prompt
    // for a site name.
    w.edit([](TunnelConfig& c) { c.bypassCheckAgreed = true; });
    TunnelStatus::shared().setConnected(true);
    // This runner takes the alert by non-const reference because it fills in the field before
    // drawing, so the picture shows typed text.
    BypassActions::setAlertRunner([&](BypassActions::Alert& a) {
      a.field = "Blocked.Example/login";
      shot(a, "bypass-check-prompt", lang);
      return -1;
    });
    QCoro::waitFor(w.actions.askCheckSite());
    (void)captured;
  }
  // The standard preferences are shared by the whole process, so English is put back for the tests
  // that follow.
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

}  // namespace
