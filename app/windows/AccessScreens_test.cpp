// Screenshots of the network, access and payment windows with data, empty and with an error,
// English and Russian, written to build/screens/ (a look at them is part of calling a window
// done). The lists come from nv-fakeservice, some of them scripted.
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QScrollBar>

#include "app/core/PreferencesManager.h"
#include "app/service/ServiceTestSupport.h"
#include "app/service/SessionWatch.h"
#include "app/testing/LoopbackPort.h"
#include "app/testing/LayoutCheck.h"
#include "app/testing/ViewHost.h"
#include "app/ui/Form.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccountStore.h"
#include "app/windows/ListForm.h"
#include "app/windows/ManageAccessView.h"
#include "app/windows/MyNetworksView.h"
#include "app/windows/PayView.h"
#include "app/windows/ShareAccessView.h"

namespace {

// Each test starts signed in against the fake service. SetUp() gets a token once, and reset()
// writes it into a fresh config at the start of each language pass. Poll pause, URL opener and
// preferences are shared by the whole process, so what a test leaves in them matters to the next
// one.
class AccessScreensTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    QDir().mkpath(NV_SCREENS_DIR);
    useKeyFirst(false);
    // The token has to come from a real login, because the fake service answers the windows' own
    // calls with it. A fatal failure in SetUp() makes googletest skip the test body, so no test
    // runs without a token.
    auto r = run(AuthService::login(target(), "user@example.com", "correct horse"));
    ASSERT_TRUE(r.ok());
    token = r->token;
    // A watched payment is asked about every 20 ms, so its outcome shows up well within a
    // waitFor(). Pay raises this for the moments when the watch must stand still.
    PayModel::setPollPause(std::chrono::milliseconds(20));
    // Returning true counts as a browser having opened the page, so no real browser starts during
    // a run.
    AccessHooks::setUrlOpener([](const QUrl&) { return true; });
  }
  void TearDown() override {
    AccessHooks::setUrlOpener({});
    Preferences::standard().setValue("appLanguage", "en");
    // These keys live in the preferences and would outlast the test, so they are removed before
    // the next one builds a payment window.
    for (const char* k : {PayModel::kRefKey, PayModel::kUrlKey, PayModel::kKeyKey})
      Preferences::standard().remove(k);
    FakeServiceTest::TearDown();
  }
  // Call this before building a view. It writes a whole new TunnelConfig, so whatever an earlier
  // pass changed, such as networksJSON, a dead port or a cleared token, goes back to its default
  // or to the values below. With signedIn false the token keeps its default.
  void reset(const QString& lang, bool signedIn = true) {
    Preferences::standard().setValue("appLanguage", lang);
    TunnelConfig c;
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.transport = QStringLiteral("ws");
    if (signedIn) c.token = token;
    c.networkId = "net-home";
    PreferencesManager::shared().setConfig(c);
  }
  // Scripts the service's reply for one path and must come before the action that sends the
  // request. The tests rely on a reply being used up by one request: in ShareAccess the second
  // generate succeeds without a new script after the 402.
  void answer(const char* path, const QJsonValue& body, int status = 200) {
    fake.fault({{"path", path}, {"status", status}, {"body", body}});
  }
  QString token;
};

// Takes one picture and checks its layout. Pass w for a dialog or sheet, otherwise the host window
// is taken. Both checks are EXPECTs, so one bad picture does not stop the ones after it.
template <class V>
void shot(ViewHost<V>& h, const QString& name, const QString& lang, QWidget* w = nullptr) {
  // Pending events run and the layout settles before the grab, otherwise the picture could catch a
  // half-updated window.
  QApplication::processEvents();
  LayoutCheck::settle(w ? w : &h.window);
  // The macro is a string literal joined to the pattern at compile time. Name "networks-data" with
  // language "ru" gives networks-data-ru.png.
  const QString path = QStringLiteral(NV_SCREENS_DIR "/%1-%2.png").arg(name, lang);
  QWidget* shown = w ? w : &h.window;
  EXPECT_TRUE(shown->grab().save(path)) << path.toStdString();
  // Comparing the joined text with an empty string, rather than testing isEmpty(), prints each
  // fault when the check fails.
  EXPECT_EQ(LayoutCheck::faults(shown).join('\n').toStdString(), "") << path.toStdString();
}

QJsonObject member(const char* key, const char* user, const char* ip, bool online) {
  return {{"pubKey", key}, {"username", user}, {"assignedIp", ip}, {"online", online}};
}

TEST_F(AccessScreensTest, MyNetworks) {
  // One network has a subnet, an online and an offline device; the other has neither subnet nor
  // devices, so both the full and the sparse row are drawn.
  const QJsonObject lists{
      {"networks",
       QJsonArray{QJsonObject{{"id", "net-home"},
                              {"name", "Home"},
                              {"kind", "mesh"},
                              {"subnet", "10.77.0.0/24"},
                              {"devices", QJsonArray{member("k1aaaaaaaaaaaa", "ada-laptop",
                                                            "10.77.0.2", true),
                                                     member("k2bbbbbbbbbbbb", "mum's phone",
                                                            "10.77.0.3", false)}}},
                  QJsonObject{{"id", "net-fam"}, {"name", "Family"}, {"kind", "exit"},
                              {"devices", QJsonArray{}}}}}};
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    // Scripted before the view exists, because the view asks for its list without any click.
    answer("/access/networks", lists);
    ViewHost<MyNetworksView> h([] { return new MyNetworksView; });
    ui::adoptWindow(&h.window, MyNetworksView::windowSize());  // as tall as its list, as shown
    ASSERT_TRUE(waitFor([&] { return h.view->model()->networks().size() == 2; }));
    shot(h, "networks-data", lang);
    // The search starts inside the net-home row, so the button found belongs to that network and
    // not to another row.
    h.press(h.find<QPushButton>(h.view->row("net-home"), "invite"));
    h.typeInto(h.view->dialog()->field(), "mum's phone");
    shot(h, "networks-invite-dialog", lang, h.view->dialog());
    h.press(h.view->dialog()->acceptButton());
    // The sheet appears only after the service has replied to the invite request, hence the wait
    // between accepting the dialog and the picture.
    ASSERT_TRUE(waitFor([&] { return h.view->inviteSheet() != nullptr; }));
    shot(h, "networks-invite", lang, h.view->inviteSheet());
    h.view->inviteSheet()->reject();
    h.press(h.find<QPushButton>(h.view->row("net-home"), "delete"));
    shot(h, "networks-delete", lang, h.view->dialog());
    h.view->dialog()->reject();
    answer("/access/networks", QJsonObject{{"networks", QJsonArray{}}});
    h.click("refresh");
    ASSERT_TRUE(waitFor([&] { return h.view->model()->networks().isEmpty(); }));
    shot(h, "networks-empty", lang);
    answer("/access/networks", "", 503);
    h.click("refresh");
    // The list was already empty from the step before, so its size cannot show that this refresh
    // has finished; the error message can.
    ASSERT_TRUE(waitFor([&] { return h.view->model()->errorMsg().has_value(); }));
    shot(h, "networks-error", lang);
    // A failed list is not an empty account.
    EXPECT_FALSE(h.find<QLabel>("empty")->isVisible());
  }
}

// A window that shows all of itself at its own size: the payment window's error line under the
// pay button, or the last row of a list, must not hide below a scrolled edge.
void fitsWithoutScrolling(const QWidget* window, const char* name) {
  // findChildren() searches all levels, so bars of nested scroll areas count too. The window must
  // still be on screen, since a child of a hidden window is never visible. On failure the message
  // names the scroll area, two parents above the bar because Qt puts a container between them, and
  // the bar's maximum shows how far the content overflows.
  for (const QScrollBar* bar : window->findChildren<QScrollBar*>())
    EXPECT_FALSE(bar->isVisible()) << name << " "
                                   << bar->parentWidget()->parentWidget()->metaObject()->className()
                                   << " " << bar->maximum();
}

TEST_F(AccessScreensTest, ManageAccess) {
  // Times are taken relative to the run, now and 3 * 3600 = 10800 seconds earlier, so the "last
  // seen" texts do not age as fixed dates would.
  const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
  const QString earlier = QDateTime::currentDateTimeUtc().addSecs(-3 * 3600).toString(Qt::ISODate);
  // The same address is published below and given to device k1, so one row of the list is this
  // device itself and the other two are not.
  const QString mine = *AccessHooks::deviceAddress(QString(128, 'a'));
  AccessHooks::setPublishedAddress([mine] { return std::optional(mine); });
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    // The rows differ in which fields they carry: k1 is online, k2 has only a last-seen time, and
    // k3 is revoked with no time at all.
    answer("/access/my-devices",
           QJsonArray{QJsonObject{{"key", "k1"}, {"address", mine}, {"online", true},
                                  {"lastSeen", now}},
                      QJsonObject{{"key", "k2"}, {"address", "3fa1c09e2b"}, {"lastSeen", earlier}},
                      QJsonObject{{"key", "k3"}, {"address", "77d0e4a51c"}, {"revoked", true}}});
    answer("/access/devices",
           QJsonArray{QJsonObject{{"pubKey", "g1"}, {"name", "Grace's tablet"},
                                  {"expiresAt", "2027-03-01T10:00:00Z"}},
                      QJsonObject{{"pubKey", "g2"}, {"name", "Office PC"}}});
    // One invite has a named sku of 168 hours, which is 7 days, and the other a custom 36 hours,
    // which is not a whole number of days.
    answer("/access/invites",
           QJsonArray{QJsonObject{{"token", "t1"}, {"name", "Dad"}, {"sku", "week"},
                                  {"grantHours", 168}, {"expiresAt", "2027-01-20T12:00:00Z"}},
                      QJsonObject{{"token", "t2"}, {"name", "Trial"}, {"sku", "custom"},
                                  {"grantHours", 36}, {"expiresAt", "2027-01-18T09:30:00Z"}}});
    ViewHost<ManageAccessView> h([] { return new ManageAccessView; });
    // The generation counts finished loads: 1 for the first, then 2 and 3 after the refreshes.
    // Unlike list sizes, it also tells when an empty or failed load is done.
    ASSERT_TRUE(waitFor([&] { return h.view->model()->loadGeneration() == 1; }));
    shot(h, "manage-data", lang);
    fitsWithoutScrolling(&h.window, "manage-data");
    // The row's button asks before it cancels, and in Russian reads as an action on the invite
    // rather than as a dialog's «Отмена».
    const auto cancels = h.view->findChildren<QPushButton*>("cancel");
    // Two buttons for the two scripted invites. Without this count the loop below would pass on an
    // empty list.
    ASSERT_EQ(cancels.size(), 2);
    for (QPushButton* b : cancels)
      EXPECT_EQ(b->text(), lang == "en" ? QStringLiteral("Cancel…") : QString::fromUtf8("Отменить…"));
    answer("/access/my-devices", QJsonArray{});
    answer("/access/devices", QJsonArray{});
    answer("/access/invites", QJsonArray{});
    h.click("refresh");
    ASSERT_TRUE(waitFor([&] { return h.view->model()->loadGeneration() == 2; }));
    shot(h, "manage-empty", lang);
    // An empty device list reads like the other two, not as a header over nothing.
    EXPECT_EQ(h.view->findChildren<QLabel*>("placeholder").size(), 3);
    answer("/access/devices", "", 503);
    h.click("refresh");
    ASSERT_TRUE(waitFor([&] { return h.view->model()->loadGeneration() == 3; }));
    shot(h, "manage-error", lang);
    // Nothing was had from this load: the error stands alone, no "No guests" under it.
    EXPECT_EQ(h.view->findChildren<QLabel*>("placeholder").size(), 0);
  }
  // TearDown() does not clear this hook, so the test does it.
  AccessHooks::setPublishedAddress({});
}

TEST_F(AccessScreensTest, ShareAccess) {
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    TunnelConfig c = PreferencesManager::shared().config();
    // The network choice is filled from the config, so net-home has to be there before the view is
    // built.
    c.networksJSON = R"([{"id":"net-home","name":"Home"}])";
    PreferencesManager::shared().setConfig(c);
    ViewHost<ShareAccessView> h([] { return new ShareAccessView({}); });
    ui::adoptWindow(&h.window, ShareAccessView::windowSize());  // grows to show the invite
    ASSERT_TRUE(waitFor([&] { return h.view->model()->quote().walletReady; }));
    shot(h, "share-empty", lang);
    h.type("name", "Grace's tablet");
    QComboBox* network = h.find<QComboBox>("network");
    // Looked up by the id stored with the item, not by its text or position, so it works the same
    // in both languages.
    network->setCurrentIndex(network->findData("net-home"));
    // Only the first generate meets this 402. The second one, with the form still filled in, gets
    // the fake service's own reply and yields the invite.
    answer("/access/invites", QJsonObject{{"error", "insufficient_balance"}}, 402);
    h.click("generate");
    shot(h, "share-confirm", lang, h.view->confirmation());
    h.press(h.view->confirmation()->acceptButton());
    ASSERT_TRUE(waitFor([&] { return h.view->model()->errorMsg().has_value(); }));
    shot(h, "share-error", lang);
    h.click("generate");
    h.press(h.view->confirmation()->acceptButton());
    ASSERT_TRUE(waitFor([&] { return h.view->model()->invite().has_value(); }));
    shot(h, "share-invite", lang);
  }
}

TEST_F(AccessScreensTest, Pay) {
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    ViewHost<PayView> h([] { return new PayView; });
    PayModel* m = h.view->model();
    ASSERT_TRUE(waitFor([&] { return m->quoteLoaded() && !m->catalog().methods.isEmpty(); }));
    shot(h, "pay-time", lang);
    fitsWithoutScrolling(&h.window, "pay-time");
    h.click("addMoney");
    shot(h, "pay-wallet", lang);
    fitsWithoutScrolling(&h.window, "pay-wallet");
    // With 30 seconds between polls the payment stays pending while the picture is taken.
    PayModel::setPollPause(std::chrono::seconds(30));
    h.click("pay");
    ASSERT_TRUE(waitFor([&] { return !m->pendingPayRef().isEmpty(); }));
    shot(h, "pay-watching", lang);
    fitsWithoutScrolling(&h.window, "pay-watching");
    // The order matters: set the outcome for this payment's ref, shorten the pause, then hand the
    // view the return URL, which makes it check now instead of sitting out the 30 seconds.
    fake.control("checkout", {{"ref", m->pendingPayRef()}, {"outcome", "failed"}});
    PayModel::setPollPause(std::chrono::milliseconds(20));
    h.view->handleOpenURL(QUrl("norvanetunnel://pay"));
    ASSERT_TRUE(waitFor([&] { return !m->isLoading(); }));
    shot(h, "pay-error", lang);
    fitsWithoutScrolling(&h.window, "pay-error");
    const qint64 was = m->quote().balanceMinor;
    PayModel::setPollPause(std::chrono::seconds(30));
    h.click("pay");
    ASSERT_TRUE(waitFor([&] { return !m->pendingPayRef().isEmpty(); }));
    fake.control("checkout", {{"ref", m->pendingPayRef()}, {"outcome", "paid"}});
    PayModel::setPollPause(std::chrono::milliseconds(20));
    h.view->handleOpenURL(QUrl("norvanetunnel://pay"));
    // The notice alone is not enough: the picture should also show the new balance, so the wait
    // lasts until the quote differs from the one noted before paying.
    ASSERT_TRUE(waitFor([&] { return m->paidNotice() && m->quote().balanceMinor != was; }));
    shot(h, "pay-paid", lang);
    fitsWithoutScrolling(&h.window, "pay-paid");
  }
  for (const QString lang : {"en", "ru"}) {
    reset(lang, false);
    ViewHost<PayView> h([] { return new PayView([] {}); });
    // No waitFor() comes before this picture, as a signed-out window has no load to wait for.
    shot(h, "pay-empty", lang);
    // Signed out no quote is ever asked for: a note, not a spinner that never stops.
    EXPECT_TRUE(h.find<QLabel>("signIn")->isVisible());
    EXPECT_FALSE(h.find<QLabel>("until")->isVisible());
  }
}

// What the windows say when something failed: a service that does not answer, a session the
// service forgot, an invite cancelled elsewhere, a checkout page no browser opened.
TEST_F(AccessScreensTest, WhenSomethingFailed) {
  for (const QString lang : {"en", "ru"}) {
    reset(lang);
    // Changes just the port, to one where nothing listens, so the requests fail to connect instead
    // of getting an error reply.
    AccountStore::update(
        [](TunnelConfig& c) { c.authProxyPort = QString::number(freeLoopbackPort()); });
    {
      ViewHost<MyNetworksView> h([] { return new MyNetworksView; });
      ui::adoptWindow(&h.window, MyNetworksView::windowSize());
      ASSERT_TRUE(waitFor([&] { return h.view->model()->errorMsg().has_value(); }));
      shot(h, "networks-unreachable", lang);
    }
    reset(lang);
    {
      ViewHost<MyNetworksView> h([] { return new MyNetworksView([] {}); });
      ui::adoptWindow(&h.window, MyNetworksView::windowSize());
      // The list loads while still signed in, so the session ends under a window that already has
      // content.
      ASSERT_TRUE(waitFor([&] { return h.view->model()->loaded(); }));
      AccountStore::update([](TunnelConfig& c) { c.token.clear(); });
      SessionWatch::shared().setExpired(true);
      shot(h, "networks-session-expired", lang);
      // SessionWatch is shared by the process, so the flag is lowered before the next block builds
      // its window.
      SessionWatch::shared().setExpired(false);
    }
    reset(lang);
    {
      TunnelConfig c = PreferencesManager::shared().config();
      c.networksJSON = R"([{"id":"net-home","name":"Home"}])";
      PreferencesManager::shared().setConfig(c);
      ViewHost<ShareAccessView> h([] { return new ShareAccessView({}); });
      ui::adoptWindow(&h.window, ShareAccessView::windowSize());
      ShareAccessModel* m = h.view->model();
      ASSERT_TRUE(waitFor([&] { return m->quote().walletReady; }));
      h.type("name", "Grace's tablet");
      // Sets the network and generates through the model, skipping the confirmation dialog that
      // ShareAccess already covers.
      m->selectedNetworkId = "net-home";
      m->generate();
      ASSERT_TRUE(waitFor([&] { return m->invite().has_value() && !m->isLoading(); }));
      AccessHooks::noteInviteCancelled(m->invite()->token);
      // Hiding and showing the window stands for the user coming back to it after the invite was
      // cancelled elsewhere; the note is expected then.
      h.window.hide();
      h.window.show();
      ASSERT_TRUE(waitFor([&] { return h.find<QLabel>("inviteNote")->isVisible(); }));
      shot(h, "share-invite-cancelled", lang);
    }
    {
      int opened = 0;
      // The counter is at least 1 after the increment, so the comparison is false and every
      // attempt reports that no browser opened.
      AccessHooks::setUrlOpener([&](const QUrl&) { return ++opened < 0; });
      ViewHost<PayView> h([] { return new PayView; });
      PayModel* m = h.view->model();
      ASSERT_TRUE(waitFor([&] { return m->quoteLoaded() && !m->catalog().methods.isEmpty(); }));
      PayModel::setPollPause(std::chrono::seconds(30));
      h.click("pay");
      ASSERT_TRUE(waitFor([&] { return m->browserFailed(); }));
      shot(h, "pay-no-browser", lang);
      fitsWithoutScrolling(&h.window, "pay-no-browser");
      // reset() does not touch the stored payment keys, so the stuck checkout is ended here before
      // the next language pass.
      h.click("startOver");
      // The opener above holds a reference to the local counter, so it must be replaced before
      // this block ends.
      AccessHooks::setUrlOpener([](const QUrl&) { return true; });
    }
  }
}

}  // namespace
