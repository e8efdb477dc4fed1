// Screenshots of the account windows in their main states, English and Russian, written to
// build/screens/ (a look at them is part of calling a window done).
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/LocalizedRoot.h"
#include "app/core/PreferencesManager.h"
#include "app/service/ServiceTestSupport.h"
#include "app/testing/LayoutCheck.h"
#include "app/testing/PressButton.h"
#include "app/windows/AccountStore.h"
#include "app/windows/JoinView.h"
#include "app/windows/ListForm.h"
#include "app/windows/LoginView.h"
#include "app/windows/PairingSheet.h"
#include "app/windows/RegisterView.h"

namespace {

// Upper bound of one wait. qWaitFor returns as soon as its condition holds, so a passing run does
// not spend it.
constexpr int kBoundMs = 60'000;

class AccountScreensTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    QDir().mkpath(NV_SCREENS_DIR);
  }
  // The language is a saved preference and the rounds end with "ru", so it goes back to English
  // here.
  void TearDown() override {
    Preferences::standard().setValue("appLanguage", "en");
    FakeServiceTest::TearDown();
  }
  // Starts a language round from a fresh configuration, so nothing an earlier round stored in it
  // carries over. It has to run before host builds the view, which reads these values.
  void reset(const QString& lang) {
    Preferences::standard().setValue("appLanguage", lang);
    TunnelConfig c;
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.transport = QStringLiteral("ws");
    PreferencesManager::shared().setConfig(c);
  }
  // Holds back one answer for 1500 ms, which leaves time to see isLoading and take the busy
  // picture. With times 1 this fault does not touch later requests to the path.
  void slow(const char* path) { fake.fault({{"path", path}, {"delay_ms", 1500}, {"times", 1}}); }
};

// The factory writes through out whenever LocalizedRoot calls it, so the caller's pointer follows
// the newest view. That variable has to outlive the window; the tests declare it before the
// unique_ptr.
template <class View>
std::unique_ptr<QWidget> host(std::function<View*()> make, View** out) {
  auto w = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(w.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new LocalizedRoot([make, out] { return *out = make(); }));
  w->setWindowTitle(View::windowTitle());
  // Takes the larger value in each direction: a window size of 400 x 500 with a hint of 430 x 480
  // opens at 430 x 500, so long labels get their room.
  w->resize(View::windowSize().expandedTo(w->sizeHint()));
  w->show();
  return w;
}

// The layout has to settle before the picture is taken, or it could show a state in between.
// "login-empty" with "ru" gives login-empty-ru.png. The checks are EXPECT, so a layout fault is
// reported with the file's path and the walk goes on.
void shot(QWidget* w, const QString& name, const QString& lang) {
  QApplication::processEvents();
  LayoutCheck::settle(w);
  const QString path = QStringLiteral(NV_SCREENS_DIR "/%1-%2.png").arg(name, lang);
  EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
  EXPECT_EQ(LayoutCheck::faults(w).join('\n').toStdString(), "") << path.toStdString();
}

// Sends key events instead of setting the text, so the view reacts as to a user. It clears first
// because the field may hold the text of an earlier step. A failed ASSERT leaves this helper only,
// not the calling test.
void type(QWidget* view, const char* name, const QString& text) {
  auto* e = view->findChild<QLineEdit*>(QLatin1String(name));
  ASSERT_TRUE(e) << name;
  e->clear();
  QTest::keyClicks(e, text);
}
void click(QWidget* view, const char* name) {
  auto* b = view->findChild<QPushButton*>(QLatin1String(name));
  EXPECT_TRUE(b) << name;
  pressWhenEnabled(b);
}
bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kBoundMs); }

// One window is led through its states in order, since each picture builds on the step before: a
// refused password, then an account that asks for a second factor, then the pairing sheet.
TEST_F(AccountScreensTest, SignIn) {
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    LoginView* v = nullptr;
    auto w = host<LoginView>([] { return new LoginView({}, {}, {}); }, &v);
    shot(w.get(), "login-empty", lang);
    type(v, "email", "ada@example.com");
    type(v, "password", "wrong password");
    shot(w.get(), "login-filled", lang);
    slow("/auth/v2/login");
    click(v, "signIn");
    ASSERT_TRUE(waitFor([&] { return v->model()->isLoading(); }));
    shot(w.get(), "login-busy", lang);
    ASSERT_TRUE(waitFor([&] { return v->model()->errorMsg().has_value(); }));
    shot(w.get(), "login-error", lang);
    type(v, "email", "totp@example.com");
    type(v, "password", "correct horse");
    click(v, "signIn");
    // Both conditions are needed: with the code field up but the request still running, the
    // picture would show a busy form.
    ASSERT_TRUE(waitFor([&] { return v->model()->show2FA() && !v->model()->isLoading(); }));
    w->resize(LoginView::windowSize().expandedTo(w->sizeHint()));
    shot(w.get(), "login-second-factor", lang);
    click(v, "pair");
    ASSERT_TRUE(waitFor([&] { return v->sheet() && v->sheet()->isVisible(); }));
    shot(v->sheet(), "pairing-code", lang);
    // The hint names the menu path as the menu shows it, so it can be followed word for word.
    const QString path = L("Account") + QStringLiteral(" → ") + L("Approve New Device…");
    QStringList hints;
    for (QLabel* l : v->sheet()->findChildren<QLabel*>())
      if (l->text().contains(QStringLiteral("→"))) hints << l->text();
    ASSERT_EQ(hints.size(), 1) << lang.toStdString();
    EXPECT_TRUE(hints[0].contains(path)) << hints[0].toStdString();
    v->sheet()->reject();
  }
}

// Where a widget's text starts, in window coordinates.
int textLeft(const QWidget* w) {
  // Adds the left contents margin, so a label and a field compare by their text: a widget at 100
  // with a margin of 4 and one at 104 without any both give 104.
  return w->mapTo(w->window(), QPoint(w->contentsMargins().left(), 0)).x();
}
int top(const QWidget* w) { return w->mapTo(w->window(), QPoint()).y(); }

TEST_F(AccountScreensTest, Register) {
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    RegisterView* v = nullptr;
    auto w = host<RegisterView>([] { return new RegisterView({}); }, &v);
    shot(w.get(), "register-empty", lang);
    type(v, "firstName", "Grace");
    type(v, "lastName", "Hopper");
    type(v, "email", "grace@example.com");
    type(v, "password", "secret-1");
    type(v, "confirm", "secret-2");
    shot(w.get(), "register-filled", lang);
    const int fieldsAt = top(v->findChild<QLineEdit*>("server"));
    // The two passwords differ, so the form refuses by itself and the picture follows without
    // waiting for the service.
    click(v, "create");
    shot(w.get(), "register-error", lang);
    // The error line opens under the form; nothing above it moves.
    EXPECT_EQ(top(v->findChild<QLineEdit*>("server")), fieldsAt) << lang.toStdString();
    type(v, "confirm", "secret-1");
    slow("/auth/v2/register");
    fake.fault({{"path", "/auth/v2/register"},
                {"delay_ms", 1500},
                {"status", 200},
                {"body", R"({"requiresApproval":true})"}});
    click(v, "create");
    ASSERT_TRUE(waitFor([&] { return v->model()->isLoading(); }));
    shot(w.get(), "register-busy", lang);
    ASSERT_TRUE(waitFor([&] { return v->approvalAlert() && v->approvalAlert()->isVisible(); }));
    shot(v->approvalAlert(), "register-pending", lang);
    // A notice with its one "OK", which takes the alert away.
    EXPECT_FALSE(v->approvalAlert()->findChild<QPushButton*>("cancel")->isVisible());
    // The alert has to be gone as soon as the click returns, and the model's message with it.
    v->approvalAlert()->acceptButton()->click();
    EXPECT_EQ(v->approvalAlert(), nullptr);
    EXPECT_FALSE(v->model()->approvalMessage().has_value());
  }
}

TEST_F(AccountScreensTest, Invite) {
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    JoinView* v = nullptr;
    auto w = host<JoinView>([] { return new JoinView({}); }, &v);
    shot(w.get(), "join-empty", lang);
    type(v, "token", "used-or-wrong");
    click(v, "join");
    ASSERT_TRUE(waitFor([&] { return v->model()->errorMsg().has_value(); }));
    shot(w.get(), "join-error", lang);
    // Under the fields, also where a longer label widens the label column.
    EXPECT_EQ(textLeft(v->findChild<QLabel*>("error")), textLeft(v->findChild<QLineEdit*>("token")))
        << lang.toStdString();
    // The fault supplies the whole answer, so the join succeeds whatever code is typed.
    fake.fault({{"path", "/join"},
                {"delay_ms", 1500},
                {"status", 200},
                {"body", R"({"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","name":"Home","expiresAt":"2027-01-31T12:00:00Z"})"}});
    // The code a real invite link carries, not the test's word for a spent one.
    type(v, "token", "inv_7Kq2mXp9Rt4Lw8Zc3Vb6");
    click(v, "join");
    ASSERT_TRUE(waitFor([&] { return v->model()->isLoading(); }));
    shot(w.get(), "join-busy", lang);
    ASSERT_TRUE(waitFor([&] { return v->model()->joinedName().has_value(); }));
    shot(w.get(), "join-joined", lang);
    EXPECT_EQ(textLeft(v->findChild<QLabel*>("joined")), textLeft(v->findChild<QLineEdit*>("token")))
        << lang.toStdString();
    const QString expiry = v->findChild<QLabel*>("expiry")->text();
    // Noon UTC on 31 January lies in 2027 in every time zone, so the year is a steady check;
    // "T12:00" would mean the raw timestamp is shown.
    EXPECT_TRUE(expiry.contains("2027") && !expiry.contains("T12:00")) << expiry.toStdString();
  }
}

}  // namespace
