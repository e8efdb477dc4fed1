// The network, access and payment windows' real widgets driven with QTest against
// nv-fakeservice: a network invite redeemed by the real client and revoked, sharing paid from
// the wallet after a confirmation, and checkouts finished through the pay return link.
#include <QJsonDocument>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QRadioButton>

#include "app/core/PreferencesManager.h"
#include "app/service/ServiceTestSupport.h"
#include "app/service/SessionWatch.h"
#include "app/testing/ClientJoin.h"
#include "app/testing/ViewHost.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccessTestFixture.h"
#include "app/windows/AccountForm.h"
#include "app/windows/AccountStore.h"
#include "app/windows/ListForm.h"
#include "app/windows/ManageAccessView.h"
#include "app/windows/MyNetworksView.h"
#include "app/windows/PayView.h"
#include "app/windows/ShareAccessView.h"

namespace {

// The service's replies arrive asynchronously, so the tests act on widgets found by object name
// and then wait on the model with waitFor before they read labels. Checks made straight after an
// action, without a wait, are meant that way: they pin what the window must do before any reply
// comes.
class AccessViewsTest : public SignedInAccessTest {
 protected:
  // Counts only the POST entries logged for the path, so a window listing the same path does not
  // disturb the number. It lets a test tell "nothing was sent" (0) from "sent once" (1) even when
  // the window looks the same.
  int posts(const char* path) {
    int n = 0;
    for (const QJsonValue& e : fake.log(path)) n += e["method"].toString() == "POST" ? 1 : 0;
    return n;
  }
  // The account's stored networks: one, Home, for Share Access to offer.
  void ownHomeNetwork() {
    // The whole stored configuration is read, changed in one field and written back, which keeps
    // the server, proxy port and token the fixture put there. Call it before the Share Access
    // window is made, as the tests here do.
    TunnelConfig c = PreferencesManager::shared().config();
    c.networksJSON = R"([{"id":"net-home","name":"Home"}])";
    PreferencesManager::shared().setConfig(c);
  }
};

// Gives what a user could read. A missing label, a hidden one and an empty one all come back as an
// empty string, so a check against "" passes for each of them, and text left in a hidden label
// does not count. Labels in a hidden window read as empty too.
template <class V>
QString shown(const ViewHost<V>& h, const char* label) {
  // The type of h depends on V, so the word template is needed here; without it the < after find
  // would be parsed as a comparison.
  auto* l = h.template find<QLabel>(label);
  return l && l->isVisible() ? l->text() : QString();
}

// Follows one guest through two windows: the network is made in My Networks, the invite link is
// redeemed by the built client, the guest is revoked in Manage Access, and My Networks must then
// list nobody. Without a client path at compile time the test is skipped, not passed.
TEST_F(AccessViewsTest, NetworkInviteRedeemedListedRevokedAndGone) {
#ifndef NV_CLIENT_PATH
  GTEST_SKIP() << "nv-client is not built";
#else
  ViewHost<MyNetworksView> nets([] { return new MyNetworksView; });
  EXPECT_EQ(nets.window.windowTitle(), "Norvane Tunnel — My Networks");
  // Create is checked only after the first load has ended, so that its disabled state comes from
  // the empty name and not from a load still running.
  ASSERT_TRUE(waitFor([&] { return nets.view->model()->loaded(); }));
  EXPECT_FALSE(nets.find<QPushButton>("create")->isEnabled());
  nets.type("newName", "   ");
  EXPECT_FALSE(nets.find<QPushButton>("create")->isEnabled()) << "a name of spaces only";
  // The spaces around the name must be gone by the time the network is listed: the lookup below
  // compares with "Family" exactly and would otherwise never find it.
  nets.type("newName", " Family ");
  nets.find<QRadioButton>("exit")->click();
  nets.click("create");
  // Looks the network up at each call instead of keeping a pointer, because the model's list
  // changes with each refresh. Null means it is not listed.
  auto family = [&]() -> const MyNetworksModel::Network* {
    for (const auto& n : nets.view->model()->networks())
      if (n.name == "Family") return &n;
    return nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return family() != nullptr; }));
  // The id is copied out, since it is what finds the row again after later refreshes.
  const QString id = family()->id;
  QWidget* row = nets.view->row(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(nets.find("newName")->text().isEmpty());
  EXPECT_TRUE(nets.find<QLabel>(row, "summary")->text().startsWith("devices + internet"));
  EXPECT_FALSE(nets.find<QPushButton>(row, "thisMac")->text().contains("Mac"));  // this system's names

  nets.press(nets.find<QPushButton>(row, "invite"));
  ASSERT_TRUE(nets.view->dialog());
  EXPECT_EQ(nets.view->dialog()->windowTitle(), "Invite to Family");
  nets.typeInto(nets.view->dialog()->field(), "mum's phone");
  nets.press(nets.view->dialog()->acceptButton());
  ASSERT_TRUE(waitFor([&] { return nets.view->inviteSheet() != nullptr; }));
  const QString link = nets.find<QLineEdit>(nets.view->inviteSheet(), "link")->text();
  EXPECT_TRUE(nets.view->inviteSheet()->findChild<QLabel*>("qr"));
  EXPECT_TRUE(nets.find<QLabel>(nets.view->inviteSheet(), "hint")->text().contains("Valid until"));

  const ClientJoin joined = joinWithClient(NV_CLIENT_PATH, link);
  ASSERT_EQ(joined.exitCode, 0) << joined.stderrText.toStdString();
  nets.press(nets.find<QPushButton>(nets.view->inviteSheet(), "close"));
  // Closing the sheet must also clear the invite in the model, not just hide the link.
  EXPECT_FALSE(nets.view->model()->invite());
  nets.click("refresh");
  // Gives -1 when the network's row is gone, so the wait for 0 members at the end cannot be met by
  // a network that vanished. The row is looked up anew each time, so a rebuilt list does no harm.
  auto members = [&] {
    QWidget* r = nets.view->row(id);
    return r ? r->findChildren<QLabel*>("member").size() : -1;
  };
  ASSERT_TRUE(waitFor([&] { return members() == 1; }));
  EXPECT_EQ(nets.find<QLabel>(nets.view->row(id), "member")->text(), "mum's phone");

  // Made only after the guest has joined, so the window's own first load can already list the
  // guest.
  ViewHost<ManageAccessView> access([] { return new ManageAccessView; });
  // The member's id in My Networks is the guest's key in Manage Access, where the row is named
  // "guest:" plus that id. This ties both windows to the same person without going by the name.
  const QString key = family()->members[0].id;
  ASSERT_TRUE(waitFor([&] { return access.view->row("guest:" + key) != nullptr; }));
  access.press(access.find<QPushButton>(access.view->row("guest:" + key), "revoke"));
  ASSERT_TRUE(waitFor([&] { return access.view->row("guest:" + key) == nullptr; }));
  EXPECT_TRUE(access.view->row("guest:" + key) == nullptr);
  // The revoke was made through the other window's model, so My Networks is refreshed before its
  // member count is read.
  nets.click("refresh");
  ASSERT_TRUE(waitFor([&] { return members() == 0; }));
#endif
}

// Return in the name field is the window's Create, once; with nothing to create it sends nothing.
TEST_F(AccessViewsTest, ReturnInTheNameFieldCreatesTheNetwork) {
  ViewHost<MyNetworksView> nets([] { return new MyNetworksView; });
  ASSERT_TRUE(waitFor([&] { return nets.view->model()->loaded(); }));
  auto* name = nets.find("newName");
  // Counts the networks of that name instead of just finding one, so a network created twice shows
  // up as 2.
  auto created = [&] {
    int n = 0;
    for (const auto& net : nets.view->model()->networks()) n += net.name == "Cottage" ? 1 : 0;
    return n;
  };
  // Besides the empty and the blank name, one of 65 characters must be held back as well. A
  // request would show as the model loading, which is checked after pending events have been
  // handled.
  for (const QString& nothing : {QString(), QStringLiteral("   "), QString(65, 'x')}) {
    nets.type("newName", nothing);
    QTest::keyClick(name, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_FALSE(nets.view->model()->isLoading()) << "Return sent '" << nothing.toStdString() << "'";
  }
  nets.type("newName", "Cottage");
  QTest::keyClick(name, Qt::Key_Return);
  QTest::keyClick(name, Qt::Key_Enter);  // a second press while the first is on its way
  ASSERT_TRUE(waitFor([&] { return created() == 1 && !nets.view->model()->isLoading(); }));
  // Asks for the list again after the create has settled. A second network made by the second key
  // press would then be counted even if the model's first answer had not included it.
  nets.view->model()->refresh();
  ASSERT_TRUE(waitFor([&] { return !nets.view->model()->isLoading(); }));
  EXPECT_EQ(created(), 1) << "one Return, one network";
}

TEST_F(AccessViewsTest, ShareFromTheWalletIsConfirmedAndSubmittedOnce) {
  ownHomeNetwork();
  ViewHost<ShareAccessView> share([] { return new ShareAccessView({}); });
  auto* m = share.view->model();
  // Price, balance and the window's texts all come from the quote, so nothing is read before it is
  // there.
  ASSERT_TRUE(waitFor([&] { return m->quote().walletReady; }));
  QComboBox* duration = share.find<QComboBox>("duration");
  // The entry is found by its data, not its position or translated text. Were "week" not offered,
  // findData would give -1 and the check of selectedSku would fail.
  duration->setCurrentIndex(duration->findData("week"));
  EXPECT_EQ(m->selectedSku, "week");
  // Both amounts are kept from before any purchase; the later checks count down from them.
  const qint64 price = m->quote().sku("week").priceMinor, before = m->quote().balanceMinor;
  // With a price of 0 the balance checks below would hold even if nothing had been charged.
  ASSERT_GT(price, 0);
  // Said as the Pay window says it: buying time must never read as a new limit.
  EXPECT_EQ(shown(share, "entitlement"), "You have not bought VPN time yet.");
  EXPECT_EQ(shown(share, "quote"), "This invite will hold " + m->money(price) + ". Balance: " +
                                       m->money(before) + ". Unused QR is refunded.");
  EXPECT_FALSE(share.find<QPushButton>("generate")->isEnabled()) << "no name yet";
  share.type("name", "Grace & Co");
  QComboBox* network = share.find<QComboBox>("network");
  EXPECT_EQ(network->currentData().toString(), "") << "no network unless one is chosen";
  network->setCurrentIndex(network->findData("net-home"));

  // Declining the confirmation sends nothing.
  share.click("generate");
  ASSERT_TRUE(share.view->confirmation());
  const QString asked = share.find<QLabel>(share.view->confirmation(), "message")->text();
  EXPECT_EQ(asked, m->money(price) + " will be taken from your wallet. Balance: " +
                       m->money(before) + ".");
  share.view->confirmation()->reject();
  QApplication::processEvents();
  EXPECT_EQ(posts("/access/invites"), 0);

  share.click("generate");
  share.press(share.view->confirmation()->acceptButton());
  // Checked without a wait: the button has to go off at the moment of acceptance, or a quick
  // second click could pay for a second invite.
  EXPECT_FALSE(share.find<QPushButton>("generate")->isEnabled());
  share.click("generate");  // disabled while the first runs
  ASSERT_TRUE(waitFor([&] { return m->invite().has_value(); }));
  EXPECT_EQ(posts("/access/invites"), 1);
  EXPECT_TRUE(share.find<QLabel>("qr")->isVisible());
  EXPECT_EQ(shown(share, "token"), m->invite()->token);
  // The invite being there does not mean that the new balance is, so the balance gets a wait of
  // its own before the label is read.
  ASSERT_TRUE(waitFor([&] { return m->quote().balanceMinor == before - price; }));
  EXPECT_TRUE(shown(share, "quote").contains("Balance: " + m->money(before - price)));

  // A purchase for oneself is confirmed too; the balance drops by the pack's price.
  share.click("extend");
  ASSERT_TRUE(share.view->confirmation());
  EXPECT_EQ(share.view->confirmation()->acceptButton()->text(), "Pay " + m->money(price));
  share.press(share.view->confirmation()->acceptButton());
  // The pack is still "week", so the same price is taken again: from before to before - price for
  // the invite, then to before - 2 * price here.
  ASSERT_TRUE(waitFor([&] { return m->quote().balanceMinor == before - 2 * price; }));
  EXPECT_EQ(posts("/access/self"), 1);
  EXPECT_TRUE(shown(share, "entitlement").startsWith("VPN time paid until "))
      << shown(share, "entitlement").toStdString();
}

// Runs three checkouts in one window: paid, failed and expired. Each starts with a long poll
// pause, has its outcome set in the service while the watch waits, and is then finished by the
// return link.
TEST_F(AccessViewsTest, CheckoutFinishedThroughTheReturnLinkFailedAndExpired) {
  PayModel::setPollPause(std::chrono::seconds(30));  // only the return link may finish a watch
  ViewHost<PayView> pay([] { return new PayView; });
  PayModel* m = pay.view->model();
  ASSERT_TRUE(waitFor([&] { return m->quoteLoaded() && !m->catalog().methods.isEmpty(); }));
  const qint64 before = m->quote().balanceMinor;
  pay.click("addMoney");
  // Amounts are in minor units: 2000 is the 20.00 EUR on the pay button and the 2000 added to the
  // balance later.
  pay.click("amount:2000");
  EXPECT_EQ(pay.find<QPushButton>("pay")->text(), "Pay 20.00 EUR");
  pay.click("pay");
  // The reference is filled in once the service has created the checkout; it is needed below to
  // set that checkout's outcome.
  ASSERT_TRUE(waitFor([&] { return !m->pendingPayRef().isEmpty(); }));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_FALSE(pay.find<QPushButton>("pay")->isEnabled()) << "no second checkout while watching";
  EXPECT_TRUE(pay.find<QPushButton>("startOver")->isVisible());
  EXPECT_TRUE(pay.find<QLabel>("browserHint")->isVisible()) << "says where the payment goes on";
  // Closing the window does not end a watch the pay button started.
  pay.window.hide();
  // This watch was started by the pay button and must outlive the window. A watch the window
  // resumed by itself ends when the window closes, as ClosingThePayWindowEndsOnlyItsOwnCheck
  // shows.
  EXPECT_TRUE(m->isLoading());
  // The order matters: the outcome is set first and the pause shortened next, so that the check
  // the link sets off finds a settled checkout and further checks do not wait 30 seconds.
  fake.control("checkout", {{"ref", m->pendingPayRef()}, {"outcome", "paid"}});
  PayModel::setPollPause(std::chrono::milliseconds(20));
  // The link's ref is x, not the pending reference, and it names no outcome. It is still accepted,
  // and the result comes from what the service holds for the pending checkout.
  EXPECT_TRUE(pay.view->handleOpenURL(QUrl("norvanetunnel://pay?ref=x")));
  ASSERT_TRUE(waitFor([&] { return m->pendingPayRef().isEmpty() && !m->isLoading(); }));
  // The window has to be visible again before the texts are read, since shown() gives an empty
  // string for labels in a hidden window.
  pay.window.show();
  ASSERT_TRUE(waitFor([&] { return m->quote().balanceMinor == before + 2000; }));
  EXPECT_EQ(shown(pay, "wallet"), "Wallet: " + m->money(before + 2000));
  EXPECT_EQ(shown(pay, "error"), "");
  EXPECT_EQ(shown(pay, "paid"), "Payment received. Thank you!");
  EXPECT_EQ(shown(pay, "browserHint"), "");
  pay.click("buyTime");
  EXPECT_EQ(shown(pay, "paid"), "") << "the thank-you does not follow to the next choice";
  pay.click("addMoney");

  struct Case {
    const char* outcome;
    const char* shown;
  } cases[] = {{"failed", "Payment was not completed"}, {"expired", "Already gone"}};
  for (const Case& c : cases) {
    // The round before left the pause at 20 ms. Without the long one again, polling could finish
    // this watch before the link does, and the link would go untested.
    PayModel::setPollPause(std::chrono::seconds(30));
    pay.click("pay");
    ASSERT_TRUE(waitFor([&] { return !m->pendingPayRef().isEmpty(); }));
    fake.control("checkout", {{"ref", m->pendingPayRef()}, {"outcome", c.outcome}});
    PayModel::setPollPause(std::chrono::milliseconds(20));
    pay.view->handleOpenURL(QUrl("norvanetunnel://pay"));
    // Waits for the end of the watch only; the hidden startOver button below then shows that the
    // failed or expired checkout was not kept.
    ASSERT_TRUE(waitFor([&] { return !m->isLoading(); }));
    EXPECT_EQ(shown(pay, "error"), c.shown);
    EXPECT_EQ(shown(pay, "paid"), "") << "the last payment's note goes with the next watch";
    EXPECT_FALSE(pay.find<QPushButton>("startOver")->isVisible()) << "nothing stored now";
    EXPECT_TRUE(pay.find<QPushButton>("pay")->isEnabled());
  }
}

// The balance changed while the window stayed open (paid from elsewhere): bringing the window
// forward again shows the new balance.
TEST_F(AccessViewsTest, AnOpenPayWindowShowsTheBalanceAnewWhenBroughtForward) {
  // The window's balance must change through its activation alone, so polling is kept out of the
  // way at first.
  PayModel::setPollPause(std::chrono::seconds(30));
  ViewHost<PayView> pay([] { return new PayView; });
  PayModel* m = pay.view->model();
  ASSERT_TRUE(waitFor([&] { return m->quoteLoaded() && !m->catalog().methods.isEmpty(); }));
  const qint64 before = m->quote().balanceMinor;
  {
    // A second model without a window plays the payment made elsewhere. It is gone at the end of
    // the block, before the window's own model is looked at again.
    PayModel elsewhere;
    run(elsewhere.refreshQuote());
    // Chooses a wallet top-up of 500 minor units instead of VPN time, so the balance goes up by
    // exactly that.
    elsewhere.buyTime = false;
    elsewhere.selectedTopup = 500;
    elsewhere.pay();
    ASSERT_TRUE(waitFor([&] { return !elsewhere.pendingPayRef().isEmpty(); }));
    fake.control("checkout", {{"ref", elsewhere.pendingPayRef()}, {"outcome", "paid"}});
    PayModel::setPollPause(std::chrono::milliseconds(20));
    EXPECT_TRUE(elsewhere.handleOpenURL(QUrl("norvanetunnel://pay")));
    ASSERT_TRUE(waitFor([&] { return elsewhere.quote().balanceMinor == before + 500; }));
  }
  // The window's model must still hold the old balance here; otherwise the wait below would prove
  // nothing about bringing the window forward.
  EXPECT_EQ(m->quote().balanceMinor, before);
  // Another window is made active first, because Qt reports an activation only when the active
  // window changes.
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  QApplication::setActiveWindow(&pay.window);
  ASSERT_TRUE(waitFor([&] { return m->quote().balanceMinor == before + 500; }));
  EXPECT_EQ(shown(pay, "wallet"), "Wallet: " + m->money(before + 500));
}

// No browser opened the checkout page: the window gives its link to copy and a way to try the
// browser again, instead of a spinner beside "finish paying in your browser".
TEST_F(AccessViewsTest, ACheckoutPageNoBrowserOpenedIsOfferedAsALink) {
  PayModel::setPollPause(std::chrono::seconds(30));
  int tries = 0;
  bool browserWorks = false;
  // Takes the place of the fixture's recorder. Returning false tells the model that no browser
  // took the link, and browserWorks is captured by reference so the test can switch the answer
  // later without a new opener.
  AccessHooks::setUrlOpener([&](const QUrl&) {
    ++tries;
    return browserWorks;
  });
  ViewHost<PayView> pay([] { return new PayView; });
  PayModel* m = pay.view->model();
  ASSERT_TRUE(waitFor([&] { return m->quoteLoaded() && !m->catalog().methods.isEmpty(); }));
  EXPECT_FALSE(pay.find<QWidget>("noBrowser")->isVisible());
  pay.click("pay");
  ASSERT_TRUE(waitFor([&] { return !m->pendingPayRef().isEmpty(); }));
  EXPECT_EQ(tries, 1);
  // A failed opening does not end the checkout: its reference and link stay, and the link is what
  // the window offers.
  ASSERT_TRUE(m->browserFailed());
  EXPECT_TRUE(pay.find<QWidget>("noBrowser")->isVisible());
  EXPECT_EQ(shown(pay, "browserHint"), "");
  // (BusyIndicator has no meta-object of its own: findChildren would match every widget.)
  for (QWidget* w : pay.view->findChildren<QWidget*>()) {
    if (dynamic_cast<AccountForm::BusyIndicator*>(w)) {
      EXPECT_FALSE(w->isVisible()) << "no spinner over a page that never opened";
    }
  }
  EXPECT_EQ(pay.find<QLineEdit>("link")->text(), m->pendingPayUrl());
  pay.click("copyLink");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), m->pendingPayUrl());
  EXPECT_EQ(pay.find<QPushButton>("copyLink")->text(), "Link copied ✓");
  pay.click("openAgain");
  // Each press hands the page to the opener once more, so tries goes 1, 2, 3. The failure mark
  // stays until an attempt succeeds.
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(m->browserFailed()) << "it failed again";
  browserWorks = true;
  pay.click("openAgain");
  EXPECT_EQ(tries, 3);
  EXPECT_FALSE(m->browserFailed());
  EXPECT_FALSE(pay.find<QWidget>("noBrowser")->isVisible());
  EXPECT_TRUE(pay.find<QLabel>("browserHint")->isVisible());
  pay.click("startOver");
  EXPECT_FALSE(m->browserFailed());
}

// Share Access reopened after its invite was cancelled in Manage Access keeps what was typed but
// says the invite was cancelled, with no code or link left to hand out.
TEST_F(AccessViewsTest, AnInviteCancelledElsewhereIsNoLongerOffered) {
  ownHomeNetwork();
  ViewHost<ShareAccessView> share([] { return new ShareAccessView({}); });
  auto* m = share.view->model();
  ASSERT_TRUE(waitFor([&] { return m->quote().walletReady; }));
  const qint64 before = m->quote().balanceMinor;
  share.type("name", "Grace");
  // Network and pack are set on the model and generate() is called there, which passes by the
  // confirmation that ShareFromTheWalletIsConfirmedAndSubmittedOnce covers.
  m->selectedNetworkId = "net-home";
  m->selectedSku = "day";
  share.view->model()->generate();
  ASSERT_TRUE(waitFor([&] { return m->invite().has_value() && !m->isLoading(); }));
  EXPECT_TRUE(share.find<QLabel>("qr")->isVisible());
  EXPECT_TRUE(share.find<QPushButton>("copyLink")->isVisible());
  // Waiting for the lower balance first gives the later check its meaning: without it, a balance
  // equal to before could simply be one that had never been updated.
  ASSERT_TRUE(waitFor([&] { return m->quote().balanceMinor < before; })) << "the invite holds its price";

  // Both windows stay open; Share Access comes forward again after the cancel.
  ViewHost<ManageAccessView> access([] { return new ManageAccessView; });
  ASSERT_TRUE(waitFor([&] { return access.view->model()->invites().size() == 1; }));
  // The list holds exactly one invite, as just waited for, so the first entry is the one made
  // above.
  access.view->model()->cancel(access.view->model()->invites()[0]);
  ASSERT_TRUE(waitFor([&] { return access.view->model()->invites().isEmpty(); }));
  // The activation is sent straight to the view, so the test does not depend on a window manager
  // really moving the focus between the two windows.
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(share.view, &activate);
  ASSERT_TRUE(waitFor([&] { return !shown(share, "inviteNote").isEmpty(); }));
  ASSERT_TRUE(waitFor([&] { return m->quote().balanceMinor == before; }))
      << "the cancelled invite's price came back and the window says so";
  EXPECT_EQ(shown(share, "inviteNote"),
            "The invite for “Grace” was cancelled. Its link and QR code no longer work.");
  EXPECT_FALSE(share.find<QLabel>("qr")->isVisible());
  EXPECT_EQ(shown(share, "token"), "");
  EXPECT_EQ(shown(share, "redeem"), "");
  EXPECT_FALSE(share.find<QPushButton>("copyLink")->isVisible());
  EXPECT_EQ(share.find<QLineEdit>("name")->text(), "Grace") << "the window keeps its state";
}

// The service ended the session: the access windows say so in their notice, and rows of the old
// session no longer offer buttons that could only fail.
TEST_F(AccessViewsTest, AnEndedSessionLeavesNoRowsToActOn) {
  // The window's own first load has listed no invite yet still runs (its guest list is slow)
  // when the invite is made: Refresh can be pressed once that load has ended, not before.
  fake.fault({{"path", "/access/devices"}, {"delay_ms", 3000}, {"times", 1}});
  ViewHost<ManageAccessView> access([] { return new ManageAccessView([] {}); });
  ViewHost<ShareAccessView> share([] { return new ShareAccessView({}, [] {}); });
  // A status in the first logged request means the window's first invite list has been answered.
  // The invite made below cannot be in that answer, so its row must come from the Refresh further
  // down.
  ASSERT_TRUE(waitFor([&] {
    const QJsonArray asked = fake.log("/access/invites");
    return !asked.isEmpty() && !asked[0]["status"].isNull();
  }));
  share.type("name", "Grace");
  share.view->model()->selectedNetworkId = "net-home";
  share.view->model()->generate();
  ASSERT_TRUE(waitFor([&] { return share.view->model()->invite().has_value(); }));
  access.click("refresh");
  ASSERT_TRUE(waitFor([&] { return access.view->model()->invites().size() == 1; }));
  ASSERT_TRUE(access.find<QPushButton>("cancel")->isVisible());
  // The token is cleared before the expiry is announced, so windows that react to the announcement
  // already find no account. Their notices are checked without a wait.
  AccountStore::update([](TunnelConfig& c) { c.token.clear(); });
  SessionWatch::shared().setExpired(true);
  EXPECT_EQ(shown(access, "signIn"), "Session expired — sign in again");
  EXPECT_EQ(shown(share, "signIn"), "Session expired — sign in again");
  EXPECT_FALSE(access.find<QPushButton>("cancel")->isVisible());
  // SessionWatch is shared by the whole process, so the mark is taken back for the tests that
  // follow. Only EXPECT checks stand between setting and clearing it, and these do not leave the
  // test early.
  SessionWatch::shared().setExpired(false);
}

// The service lists Apple Pay first; this system's browser cannot pay with it, so it is neither
// offered nor chosen before the user picks a method.
TEST_F(AccessViewsTest, NoPaymentMethodThisSystemCannotUse) {
  ViewHost<PayView> pay([] { return new PayView; });
  PayModel* m = pay.view->model();
  ASSERT_TRUE(waitFor([&] { return m->quoteLoaded() && !m->catalog().methods.isEmpty(); }));
  // Checked before anything is clicked: the preselected method has to be one that can be used
  // here, not simply the first the service lists.
  EXPECT_EQ(m->selectedMethod, "card");
  for (const auto& method : m->catalog().methods) {
    EXPECT_NE(method.kind, "wallet");
    EXPECT_NE(PayModel::methodTitle(method), "Apple Pay");
  }
  // Looks at the real buttons as well as the catalog, through their common base class, so push,
  // radio and tool buttons are all covered.
  for (QWidget* w : pay.view->findChildren<QWidget*>())
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      EXPECT_FALSE(b->text().contains("Apple"));
    }
}

// The stored checkout is written before the window is made, and the window starts watching it
// without a click. Hiding the window ends that watch but keeps the stored reference, so a later
// window can take it up again.
TEST_F(AccessViewsTest, ClosingThePayWindowEndsOnlyItsOwnCheck) {
  PayModel::setPollPause(std::chrono::seconds(30));
  Preferences::standard().setValue(PayModel::kRefKey, "stored-ref");
  Preferences::standard().setValue(PayModel::kUrlKey, "https://pay.example/x");
  Preferences::standard().setValue(PayModel::kKeyKey, "time|week|0|wallet|");
  ViewHost<PayView> pay([] { return new PayView; });
  ASSERT_TRUE(waitFor([&] { return pay.view->model()->isLoading(); }));
  pay.window.hide();
  EXPECT_FALSE(pay.view->model()->isLoading());
  EXPECT_EQ(pay.view->model()->pendingPayRef(), "stored-ref") << "the checkout stays stored";
}

TEST_F(AccessViewsTest, WithoutAnAccountNothingIsAsked) {
  // Kept so that the last part of the test can sign the same account in again.
  const QString token = PreferencesManager::shared().config().token;
  // Has to come before the windows are made: with a token still stored, their first loads would
  // ask the service and the log checks below would fail.
  AccountStore::update([](TunnelConfig& c) { c.token.clear(); });
  int signIns = 0;
  auto toSignIn = [&] { ++signIns; };
  ViewHost<ManageAccessView> access([&] { return new ManageAccessView(toSignIn); });
  ViewHost<MyNetworksView> nets([&] { return new MyNetworksView(toSignIn); });
  ViewHost<PayView> pay([&] { return new PayView(toSignIn); });
  ViewHost<ShareAccessView> share([&] { return new ShareAccessView({}, toSignIn); });
  // Gives loads that were only queued the chance to run, so that the empty request logs below mean
  // something.
  QApplication::processEvents();
  // The same words and the same quiet notice in every window, never a red failure line.
  const QString text = "Sign in with an account to share access";
  EXPECT_EQ(shown(access, "signIn"), text);
  EXPECT_EQ(shown(nets, "signIn"), text);
  EXPECT_EQ(shown(share, "signIn"), text);
  // The two texts are joined, so the check holds only if both are empty.
  EXPECT_EQ(shown(share, "quote") + shown(share, "entitlement"), "") << "no quote to tell of";
  EXPECT_EQ(shown(pay, "signIn"), "Sign in with an account to pay");
  EXPECT_EQ(shown(access, "error"), "");
  EXPECT_EQ(shown(nets, "error"), "");
  EXPECT_FALSE(access.find<QPushButton>("refresh")->isEnabled());
  EXPECT_FALSE(nets.find<QPushButton>("refresh")->isEnabled());
  EXPECT_EQ(shown(nets, "empty"), "");
  EXPECT_FALSE(share.find<QPushButton>("extend")->isEnabled());
  // Nothing to type into a form that cannot be sent.
  EXPECT_FALSE(share.find<QLineEdit>("name")->isEnabled());
  EXPECT_FALSE(nets.find<QLineEdit>("newName")->isEnabled());
  EXPECT_FALSE(nets.find<QRadioButton>("exit")->isEnabled());
  EXPECT_EQ(access.view->findChildren<QLabel*>("placeholder").size(), 2);
  for (QPushButton* b :
       {access.find<QPushButton>("openSignIn"), nets.find<QPushButton>("openSignIn"),
        pay.find<QPushButton>("openSignIn"), share.find<QPushButton>("openSignIn")}) {
    ASSERT_TRUE(b && b->isVisible());
    b->click();
  }
  // One callback serves all four windows, so four clicks must give exactly 4; a button that did
  // nothing or fired twice would show.
  EXPECT_EQ(signIns, 4);
  EXPECT_TRUE(fake.log("/access/networks").isEmpty());
  EXPECT_TRUE(fake.log("/access/devices").isEmpty());

  // Signed in again, the notice goes and a failure is the red line once more.
  AccountStore::update([&](TunnelConfig& c) { c.token = token; });
  // The 503 comes with an empty body, so the error line has to be the window's own wording. The
  // token is back by now; without it the refresh would be a case for the sign-in notice, not for
  // an error.
  fake.fault({{"path", "/access/networks"}, {"status", 503}, {"body", ""}});
  nets.view->model()->refresh();
  ASSERT_TRUE(waitFor([&] { return !nets.view->model()->isLoading(); }));
  EXPECT_EQ(shown(nets, "signIn"), "");
  EXPECT_EQ(shown(nets, "error"), "Networks are not available right now. Try again in a minute.");
  EXPECT_TRUE(nets.find<QLineEdit>("newName")->isEnabled());
}

}  // namespace
