// The account windows' real widgets driven with QTest against nv-fakeservice, and their
// screenshots in English and Russian.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/LocalizedRoot.h"
#include "app/core/PreferencesManager.h"
#include "app/service/GoogleAuthService.h"
#include "app/service/ServiceTestSupport.h"
#include "app/testing/PressButton.h"
#include "app/testing/TempHome.h"
#include "app/windows/AccountStore.h"
#include "app/windows/JoinView.h"
#include "app/windows/LoginView.h"
#include "app/windows/PairingSheet.h"
#include "app/windows/RegisterView.h"

namespace {

const QString kPassword = QStringLiteral("correct horse");
// Upper bound of one wait, far above the 4000 ms by which one test delays an answer. A wait ends
// as soon as its condition holds.
constexpr int kBoundMs = 60'000;

// Reads a fresh copy on each call, so a value kept from before a step does not show what that step
// saved.
TunnelConfig stored() { return PreferencesManager::shared().config(); }

// A window as the status-bar controller makes one: the view in LocalizedRoot, the Part's size
// and title.
template <class View>
struct Host {
  // Held by value: destroying the Host destroys the window and the widgets under it, so view must
  // not be used after that.
  QWidget window;
  View* view = nullptr;
  // Raised by the view's success callback. A count instead of a flag lets a test tell one success
  // from two.
  int successes = 0;

  // make gets this Host, so the view's callback can count into successes. The factory keeps the
  // Host's address, so the object has to stay where it was built. view is set when LocalizedRoot
  // calls the factory, and a later call would point it at the new view.
  template <class Make>
  explicit Host(Make make) {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new LocalizedRoot([this, make] {
      view = make(this);
      return view;
    }));
    window.setWindowTitle(View::windowTitle());
    window.resize(View::windowSize().expandedTo(window.sizeHint()));
    window.show();
    // A widget reports focus only while its window is the active one, and the tests check hasFocus
    // and send Return to fields.
    QApplication::setActiveWindow(&window);
  }
  // Looks the widget up by object name at each call instead of keeping pointers. A missing name is
  // reported and null is returned, so the report comes before a crash in the caller.
  template <class W = QLineEdit>
  W* find(const char* name) const {
    W* w = view->template findChild<W*>(QLatin1String(name));
    EXPECT_TRUE(w) << name;
    return w;
  }
  // Replaces the field's text with key events, so what the view does on typing runs as it would
  // for a user.
  void type(const char* field, const QString& text) {
    QLineEdit* e = find(field);
    e->clear();
    QTest::keyClicks(e, text);
  }
  void click(const char* button) { pressWhenEnabled(find<QPushButton>(button)); }
  // The text counts only while the label can be seen. A label in a closed window is not visible
  // either, so "" then says nothing about how the request ended.
  QString error() const {
    return find<QLabel>("error")->isVisible() ? find<QLabel>("error")->text() : "";
  }
};

class AccountViewsTest : public FakeServiceTest {
 protected:
  AccountViewsTest() : FakeServiceTest(FakeService::Options{.google = true}) {}
  void SetUp() override {
    FakeServiceTest::SetUp();
    Preferences::standard().setValue("appLanguage", "en");
    TunnelConfig c;
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.transport = QStringLiteral("ws");
    PreferencesManager::shared().setConfig(c);
    // resolved keeps the scheme, host and port of the fake's address and replaces the path, so the
    // sign-in page and the token exchange both lead to the fake.
    QUrl g = fake.google();
    GoogleAuthService::setSettings({"123-test.apps.googleusercontent.com",
                                    g.resolved(QUrl("/o/oauth2/v2/auth")),
                                    g.resolved(QUrl("/token")), std::chrono::seconds(60)});
    GoogleAuthService::setUrlOpener(browserStandIn(fake.stateDir() + "/ca.pem"));
  }
  void TearDown() override {
    // The opener is shared by the whole process, and one test installs a lambda that refers to its
    // own local counter. Left in place, it would outlive that counter.
    GoogleAuthService::setUrlOpener({});
    FakeServiceTest::TearDown();
  }
  // The caller owns the result; the tests put it into a unique_ptr at once. The Host is made on
  // the heap because its callback holds its address.
  static Host<LoginView>* login() {
    return new Host<LoginView>(
        [](Host<LoginView>* h) { return new LoginView([h] { ++h->successes; }, {}, {}); });
  }
};

bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kBoundMs); }

// The server field comes filled from the stored configuration, and the button stays off until
// e-mail and password are typed. The spaces around the e-mail are dropped before it is stored. On
// success the window hides itself, while the other, active one stays.
TEST_F(AccountViewsTest, PasswordSignInClosesOnlyItsOwnWindow) {
  std::unique_ptr<Host<LoginView>> h(login());
  EXPECT_EQ(h->window.windowTitle(), "Norvane Tunnel — Sign In");
  EXPECT_EQ(h->find("server")->text(), "127.0.0.1:8446");
  EXPECT_FALSE(h->find<QPushButton>("signIn")->isEnabled());
  h->type("email", "  user@example.com ");
  h->type("password", kPassword);
  EXPECT_TRUE(h->find<QPushButton>("signIn")->isEnabled());
  // Another window is key when the answer arrives: it must stay open.
  QWidget other;
  other.show();
  h->click("signIn");
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(waitFor([&] { return h->successes == 1; })) << h->error().toStdString();
  EXPECT_FALSE(h->window.isVisible());
  EXPECT_TRUE(other.isVisible());
  const TunnelConfig c = stored();
  EXPECT_EQ(c.lastEmail, "user@example.com");
  // A sign-in with the device key leaves no token; the session shows in keySession, and the tunnel
  // key comes from the configuration answer.
  EXPECT_TRUE(c.keySession);
  EXPECT_TRUE(c.token.isEmpty());
  EXPECT_FALSE(c.keyHex.isEmpty());
  EXPECT_EQ(c.server, "127.0.0.1:8446");
}

// Two attempts in one window: a wrong password, then the right one for an account with a second
// factor. Both end with Return at some point, so the fields have to submit as the button does.
TEST_F(AccountViewsTest, WrongPasswordThenSecondFactor) {
  std::unique_ptr<Host<LoginView>> h(login());
  h->type("email", "totp@example.com");
  h->type("password", "wrong");
  h->find("password")->setFocus();  // where the typing went
  QTest::keyClick(h->find("password"), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !h->error().isEmpty(); }));
  EXPECT_EQ(h->error(), "Invalid email or password");
  EXPECT_TRUE(h->window.isVisible());
  // The fields were disabled while the request ran, which took the focus away: it comes back
  // to the refused password, selected, so typing again replaces it.
  QLineEdit* password = h->find("password");
  EXPECT_TRUE(waitFor([&] { return password->hasFocus(); }));
  EXPECT_EQ(password->selectedText(), "wrong");
  // The e-mail is kept although the sign-in was refused, and a refused password does not bring up
  // the code field.
  EXPECT_EQ(stored().lastEmail, "totp@example.com");
  EXPECT_FALSE(h->find("totp")->isVisible());

  h->type("password", kPassword);
  h->click("signIn");
  ASSERT_TRUE(waitFor([&] { return h->find("totp")->isVisible(); }));
  EXPECT_EQ(h->find<QPushButton>("signIn")->text(), "Verify");
  EXPECT_TRUE(h->error().isEmpty());
  EXPECT_TRUE(h->find<QPushButton>("signIn")->isEnabled());  // an empty code does not disable
  // The code is asked for just before it is typed, since such codes hold only for a short time.
  h->type("totp", fake.totpCode("totp@example.com"));
  QTest::keyClick(h->find("totp"), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return h->successes == 1; })) << h->error().toStdString();
  EXPECT_TRUE(stored().keySession);
}

TEST_F(AccountViewsTest, GoogleSignIn) {
  std::unique_ptr<Host<LoginView>> h(login());
  h->click("google");
  // The button is off as soon as the click returns, so a second click cannot start another
  // sign-in; the log below shows a single request.
  EXPECT_FALSE(h->find<QPushButton>("google")->isEnabled());
  ASSERT_TRUE(waitFor([&] { return h->successes == 1; })) << h->error().toStdString();
  EXPECT_TRUE(stored().keySession);
  EXPECT_EQ(fake.log("/auth/v2/google").size(), 1);
}

// The browser opens Google's page and the user walks away: Cancel, or closing the window, ends
// the wait at once and frees the form without an error (the wait would otherwise last minutes).
TEST_F(AccountViewsTest, GoogleSignInEndsWithCancelOrTheWindow) {
  int opened = 0;
  // Counts the call and reports the page as opened, but nobody ever answers it. The wait therefore
  // lasts until the test ends it.
  GoogleAuthService::setUrlOpener([&](const QUrl&) { return ++opened, true; });
  for (const bool byClosing : {false, true}) {
    SCOPED_TRACE(byClosing ? "window closed" : "Cancel");
    std::unique_ptr<Host<LoginView>> h(login());
    h->click("google");
    ASSERT_TRUE(waitFor([&] { return h->view->model()->waitingForGoogle(); }));
    EXPECT_FALSE(h->find<QPushButton>("google")->isEnabled());
    EXPECT_TRUE(h->find<QPushButton>("cancel")->isEnabled());
    if (byClosing)
      h->window.close();
    else
      h->click("cancel");
    ASSERT_TRUE(waitFor([&] { return !h->view->model()->waitingForGoogle(); }));
    EXPECT_TRUE(h->find<QPushButton>("google")->isEnabled());
    EXPECT_EQ(h->error(), "");
    EXPECT_EQ(h->window.isVisible(), !byClosing);  // Cancel keeps the form
    EXPECT_EQ(h->successes, 0);
  }
  // One page per round, and no request to the service, since neither round got anything from
  // Google to send on.
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(fake.log("/auth/v2/google").isEmpty());
}

// A service that is slow to answer: Cancel stays on and abandons the sign-in, the form is free
// at once, and a new attempt signs in exactly once.
TEST_F(AccountViewsTest, CancelAbandonsASlowSignIn) {
  fake.fault({{"path", "/auth/v2/login"}, {"delay_ms", 4000}});
  std::unique_ptr<Host<LoginView>> h(login());
  h->type("email", "user@example.com");
  h->type("password", kPassword);
  h->click("signIn");
  // Waits until the service has logged the request, so Cancel meets a sign-in that is under way
  // and not one still to be sent. The answer is then held back for 4000 ms, which leaves time for
  // the checks.
  ASSERT_TRUE(waitFor([&] { return fake.log("/auth/v2/login").size() == 1; }));
  EXPECT_TRUE(h->view->model()->isLoading());
  EXPECT_FALSE(h->find<QPushButton>("signIn")->isEnabled());
  ASSERT_TRUE(h->find<QPushButton>("cancel")->isEnabled());
  h->click("cancel");
  // Checked without a wait: cancel has to free the form by itself, not when the late answer comes
  // in.
  EXPECT_FALSE(h->view->model()->isLoading());
  EXPECT_TRUE(h->window.isVisible()) << "Cancel during a sign-in keeps the form";
  EXPECT_TRUE(h->find<QPushButton>("signIn")->isEnabled());
  EXPECT_TRUE(h->find("email")->isEnabled());
  EXPECT_EQ(h->error(), "");
  EXPECT_FALSE(stored().hasSession());

  // The fields still hold the e-mail and password, so a click is enough for the new attempt.
  h->click("signIn");
  ASSERT_TRUE(waitFor([&] { return h->successes == 1; })) << h->error().toStdString();
  EXPECT_TRUE(stored().keySession);
}

// The window shows a code, a second installation approves it, and the window's own polling then
// finishes the sign-in. Nobody types an e-mail here, so the stored lastEmail has to stay as it
// was; the address set first differs from the approving account to make that visible.
TEST_F(AccountViewsTest, PairingWithASecondSignedInDevice) {
  std::unique_ptr<Host<LoginView>> h(login());
  AccountStore::update([](TunnelConfig& c) { c.lastEmail = "kept@example.com"; });
  h->click("pair");
  ASSERT_TRUE(waitFor([&] { return h->view->sheet() && h->view->sheet()->isVisible(); }))
      << h->error().toStdString();
  const QString code = h->view->sheet()->findChild<QLabel*>("code")->text();
  ASSERT_FALSE(code.isEmpty());
  {
    // The other device: its own installation, signed in, approving the code shown here.
    TempHome other;
    // The second device signs in before it approves, as the approval needs a session. Both calls
    // go straight to AuthService, without a window, and are waited for in turn.
    AuthService::Target t = target();
    ASSERT_TRUE(QCoro::waitFor(AuthService::login(t, "user@example.com", kPassword)).ok());
    auto approved = QCoro::waitFor(AuthService::pairApprove(t, code));
    ASSERT_TRUE(approved.ok()) << approved.error().description().toStdString();
  }
  ASSERT_TRUE(waitFor([&] { return h->successes == 1; })) << h->error().toStdString();
  EXPECT_FALSE(h->window.isVisible());
  const TunnelConfig c = stored();
  EXPECT_TRUE(c.keySession);
  EXPECT_TRUE(c.keyFirst);
  EXPECT_TRUE(c.token.isEmpty());
  EXPECT_EQ(c.lastEmail, "kept@example.com");
}

// One form goes through its refusals in order: a short password, an address already taken,
// passwords that differ, and then success. The first and third are found by the form itself and
// checked without a wait; the second needs the service's answer.
TEST_F(AccountViewsTest, Registration) {
  Host<RegisterView> h(
      [](Host<RegisterView>* host) { return new RegisterView([host] { ++host->successes; }); });
  EXPECT_EQ(h.window.windowTitle(), "Norvane Tunnel — Create Account");
  h.type("firstName", "Grace");
  h.type("email", " grace@example.com");
  // Too short: said while typing, before anything is sent; the field keeps what was typed.
  h.type("password", "abc");
  EXPECT_EQ(h.error(), "The password needs at least 6 characters.");
  EXPECT_FALSE(h.find<QPushButton>("create")->isEnabled());
  // "abc" has 3 of the 6 characters. Return must not get past the disabled button, so the log
  // stays empty.
  QTest::keyClick(h.find("password"), Qt::Key_Return);
  EXPECT_TRUE(fake.log("/auth/v2/register").isEmpty());
  EXPECT_EQ(h.find("password")->text(), "abc");
  h.type("password", "secret-1");
  EXPECT_EQ(h.error(), "");
  // The service's refusal in the user's words, not its own.
  h.type("email", "user@example.com");
  h.type("confirm", "secret-1");
  h.click("create");
  ASSERT_TRUE(waitFor([&] { return !h.error().isEmpty(); }));
  EXPECT_EQ(h.error(), "This e-mail already has an account. Sign in instead.");
  h.type("email", " grace@example.com");
  h.type("confirm", "secret-2");
  // The refused attempt above is already in the log, so the check compares with this count and not
  // with zero.
  const auto sent = fake.log("/auth/v2/register").size();
  h.click("create");
  EXPECT_EQ(h.error(), "Passwords don't match");
  EXPECT_EQ(fake.log("/auth/v2/register").size(), sent);
  h.type("confirm", "secret-1");
  QTest::keyClick(h.find("confirm"), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return h.successes == 1; })) << h.error().toStdString();
  EXPECT_FALSE(h.window.isVisible());
  // The leading space typed into the field is gone from the stored address.
  EXPECT_EQ(stored().lastEmail, "grace@example.com");
  EXPECT_TRUE(stored().keySession);
}

// Three windows follow one another: a link's invite is joined, the same invite is tried again, and
// a link is put into the field. The order matters, because the second needs the invite used up by
// the first.
TEST_F(AccountViewsTest, InviteRedemption) {
  const QString server = "127.0.0.1:" + QString::number(fake.apiPort());
  Host<JoinView> h([&](Host<JoinView>* host) {
    return new JoinView([host] { ++host->successes; },
                        {server, "invite-home", "net-home", "https://coord.example/"});
  });
  EXPECT_EQ(h.window.windowTitle(), "Norvane Tunnel — I Have an Invite");
  EXPECT_EQ(h.find("token")->text(), "invite-home");
  EXPECT_EQ(stored().networkId, "");  // nothing stored before the user confirms
  for (QLabel* l : h.view->findChildren<QLabel*>())  // this system's names, not a Mac's
    EXPECT_FALSE(l->text().contains("Mac")) << l->text().toStdString();
  h.click("join");
  ASSERT_TRUE(waitFor([&] { return h.find<QLabel>("joined")->isVisible(); }))
      << h.error().toStdString();
  EXPECT_EQ(h.find<QLabel>("joined")->text(), "Joined as \"Home\"");
  EXPECT_FALSE(h.find("token")->isEnabled());
  const TunnelConfig c = stored();
  // 128 hex digits are 64 bytes: the join left a device key in the configuration, which was empty
  // of one at the start.
  EXPECT_EQ(c.deviceKeyHex.size(), 128);
  EXPECT_FALSE(c.keyHex.isEmpty());
  EXPECT_TRUE(c.token.isEmpty());
  EXPECT_EQ(c.networkId, "net-home");
  EXPECT_EQ(c.coordURL, "https://coord.example/");
  EXPECT_EQ(c.networks().size(), 1);
  // Being joined does not yet count as success: the callback runs, and the window closes, only
  // with the "done" button.
  EXPECT_EQ(h.successes, 0);
  h.click("done");
  EXPECT_EQ(h.successes, 1);
  EXPECT_FALSE(h.window.isVisible());

  Host<JoinView> again([](Host<JoinView>* host) { return new JoinView([] {}); });
  again.type("token", "invite-home");
  again.click("join");
  ASSERT_TRUE(waitFor([&] { return !again.error().isEmpty(); }));
  EXPECT_EQ(again.error(), "Invite is invalid, expired, or already used");

  // A whole link pasted into the Invite field fills both fields from it.
  Host<JoinView> pasted([](Host<JoinView>* host) { return new JoinView([] {}); });
  pasted.find("token")->setFocus();
  // insert puts the whole link in at once, as a paste does. The fields are compared right after
  // it, so the link has to be taken apart during the edit, before "join" is pressed.
  pasted.find("token")->insert("norvanetunnel://join?server=" + server + "&token=invite-work");
  EXPECT_EQ(pasted.find("server")->text(), server);
  EXPECT_EQ(pasted.find("token")->text(), "invite-work");
  EXPECT_TRUE(pasted.find<QPushButton>("join")->isEnabled());
}

}  // namespace
