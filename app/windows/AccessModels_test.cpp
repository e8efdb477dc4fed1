// The network, access and payment models against nv-fakeservice: a network invite redeemed by
// the real client and revoked again, sharing paid from the wallet, and checkouts completed,
// failed and expired through the pay return link.
#include <QJsonDocument>
#include <QTest>

#include "app/core/AppLog.h"
#include "app/core/PreferencesManager.h"
#include "app/service/ServiceTestSupport.h"
#include "app/testing/ClientJoin.h"
#include "app/testing/LoopbackPort.h"
#include "app/testing/TempHome.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccessTestFixture.h"
#include "app/windows/AccountStore.h"
#include "app/windows/ManageAccessModel.h"
#include "app/windows/MyNetworksModel.h"
#include "app/windows/PayModel.h"
#include "app/windows/ShareAccessModel.h"

namespace {

constexpr int kBoundMs = 60'000;
bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kBoundMs); }

class AccessModelTest : public SignedInAccessTest {
 protected:
  qint64 balance() {
    auto c = run(AuthService::fetchConfig(target(), PreferencesManager::shared().config().token));
    return AccessAPIService::Quote::parse(QJsonObject{{"share", c->share}}).balanceMinor;
  }
};

const MyNetworksModel::Network* named(const MyNetworksModel& m, const QString& name) {
  for (const auto& n : m.networks()) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

TEST_F(AccessModelTest, NetworkInviteRedeemedByTheClientThenRevoked) {
#ifndef NV_CLIENT_PATH
  GTEST_SKIP() << "nv-client is not built";
#else
  MyNetworksModel nets;
  nets.newName = "  Family  ";
  nets.newKind = "exit";
  run(nets.create());
  ASSERT_FALSE(nets.errorMsg()) << nets.errorMsg()->toStdString();
  EXPECT_TRUE(nets.newName.isEmpty());
  ASSERT_TRUE(named(nets, "Family"));
  MyNetworksModel::Network family = *named(nets, "Family");
  EXPECT_EQ(MyNetworksModel::summary(family).left(18), "devices + internet");

  run(nets.makeInvite(family, "mum's phone & tablet"));
  ASSERT_TRUE(nets.invite().has_value());
  const QString link = nets.invite()->link;

  const ClientJoin joined = joinWithClient(NV_CLIENT_PATH, link);
  ASSERT_EQ(joined.exitCode, 0) << joined.stderrText.toStdString();

  run(nets.refresh());
  ASSERT_EQ(named(nets, "Family")->members.size(), 1);
  const QString guestKey = named(nets, "Family")->members[0].id;

  ManageAccessModel access;
  run(access.refresh());
  ASSERT_FALSE(access.errorMsg());
  ASSERT_EQ(access.keys().size(), 1);
  EXPECT_EQ(access.keys()[0].pubKey, guestKey);
  EXPECT_EQ(access.keys()[0].name, "mum's phone & tablet");
  run(access.revoke(access.keys()[0]));
  EXPECT_TRUE(access.keys().isEmpty());
  run(access.revoke({guestKey, "", ""}));
  EXPECT_EQ(access.errorMsg(), "Already gone");

  run(nets.refresh());
  EXPECT_TRUE(named(nets, "Family")->members.isEmpty());
  // The link was used once.
  EXPECT_NE(joinWithClient(NV_CLIENT_PATH, link).exitCode, 0);
#endif
}

TEST_F(AccessModelTest, NetworkErrorsAndMembership) {
  MyNetworksModel nets;
  fake.fault({{"path", "/access/networks"}, {"status", 500}, {"body", " full \n"}});
  run(nets.refresh());
  EXPECT_EQ(nets.errorMsg(), "full");
  fake.fault({{"path", "/access/networks"}, {"status", 403}, {"body", "no"}});
  run(nets.refresh());
  EXPECT_EQ(nets.errorMsg(), "Sign in again: the server did not accept this device's sign-in.");
  run(nets.rename({"zz", "Old", "", "", {}}, "New"));
  EXPECT_EQ(nets.errorMsg(), "That network is no longer there.");
  EXPECT_TRUE(nets.loaded()) << "the reload after the failed change succeeded, its text stays";

  MyNetworksModel::Network home{"net-home", "Home", "mesh", "", {}};
  AccountStore::update([](TunnelConfig& c) {
    c.networkId = "a";
    c.setExtraNetworkIds({"b", "c"});
  });
  nets.setThisMac(home, true);
  nets.setThisMac(home, true);
  EXPECT_EQ(AccountStore::config().extraNetworkIds(), (QStringList{"b", "c", "net-home"}));
  EXPECT_EQ(AccountStore::config().networks().size(), 1);
  nets.setThisMac({"a", "A", "", "", {}}, false);
  EXPECT_EQ(AccountStore::config().networkId, "b");
  EXPECT_EQ(reconnects, 3);
}

// The service lists the devices bound to the account by their key. Signed in with a password
// (a token), this device is not among them: the window says why instead of "No devices"; signed
// in with its key, it is listed and carries the badge.
TEST_F(AccessModelTest, ThisDeviceIsListedOrTheListSaysWhy) {
  ManageAccessModel access;
  run(access.refresh());
  ASSERT_TRUE(access.myDevices().has_value());
  EXPECT_TRUE(access.myDevices()->isEmpty());
  ASSERT_TRUE(access.devicesNote().has_value());
  EXPECT_TRUE(access.devicesNote()->contains("password")) << access.devicesNote()->toStdString();

  useKeyFirst(true);
  auto key = run(AuthService::login(target(), "user@example.com", "correct horse"));
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->keyFirst);
  AccountStore::update([](TunnelConfig& c) {
    c.token.clear();
    c.keySession = true;
  });
  run(access.refresh());
  ASSERT_FALSE(access.errorMsg()) << access.errorMsg()->toStdString();
  ASSERT_TRUE(access.thisAddress().has_value());
  ASSERT_EQ(access.myDevices()->size(), 1);
  EXPECT_EQ(access.myDevices()->at(0).address, *access.thisAddress());
  EXPECT_FALSE(access.devicesNote().has_value());
}

// The line about this device agrees with the member count: chosen here but not counted by the
// service, it says so; once the service lists the device (signed in with its key), it is in.
TEST_F(AccessModelTest, TheLineAboutThisDeviceAgreesWithTheCount) {
  MyNetworksModel nets;
  nets.newName = "Family";
  auto named = [&]() -> std::optional<MyNetworksModel::Network> {
    for (const auto& n : nets.networks())
      if (n.name == "Family") return n;
    return std::nullopt;
  };
  run(nets.create());
  ASSERT_TRUE(named()) << nets.errorMsg().value_or("").toStdString();
  MyNetworksModel::Network family = *named();
  EXPECT_TRUE(MyNetworksModel::summary(family).endsWith("devices: 0, online 0"));
  EXPECT_EQ(nets.thisDeviceLine(family), "This device is not in it");
  nets.setThisMac(family, true);
  EXPECT_EQ(nets.thisDeviceLine(family),
            "This device is set to use it; the service does not count it yet");

  useKeyFirst(true);
  auto key = run(AuthService::login(target(), "user@example.com", "correct horse"));
  ASSERT_TRUE(key.ok() && key->keyFirst);
  AccountStore::update([](TunnelConfig& c) {
    c.token.clear();
    c.keySession = true;
  });
  run(nets.refresh());
  ASSERT_TRUE(named()) << nets.errorMsg().value_or("").toStdString();
  family = *named();
  ASSERT_EQ(family.members.size(), 1);
  EXPECT_TRUE(MyNetworksModel::summary(family).contains("devices: 1"));
  EXPECT_EQ(nets.thisDeviceLine(family), "This device is in it");
  nets.setThisMac(family, false);
  EXPECT_EQ(nets.thisDeviceLine(family),
            "The service counts this device, but it does not use the network");
}

// The service puts an invite that names no network on the account's first one. Sharing a
// network nobody chose is worse than no invite: it is withdrawn at once and what it held comes
// back; choosing the network shares it.
TEST_F(AccessModelTest, AnInviteNeverCarriesANetworkTheUserDidNotChoose) {
  ShareAccessModel share;
  EXPECT_EQ(share.selectedNetworkId, "") << "nothing chosen yet";
  share.selectedSku = "day";
  share.name = "guest";
  run(share.generate());
  EXPECT_FALSE(share.invite().has_value());
  ASSERT_TRUE(share.errorMsg().has_value());
  EXPECT_TRUE(share.errorMsg()->contains("net-home")) << share.errorMsg()->toStdString();
  const AccessHooks::Account a = AccessHooks::account();
  auto left = run(AccessAPIService::listInvites(a.baseURL, a.token, a.tlsSkipVerify));
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.value().isEmpty()) << "the invite was withdrawn";

  share.selectedNetworkId = "net-home";
  run(share.generate());
  ASSERT_TRUE(share.invite().has_value()) << share.errorMsg().value_or("").toStdString();
  EXPECT_TRUE(share.joinLink(*share.invite()).contains("&network=net-home"));
}

TEST_F(AccessModelTest, ShareFromTheWalletTakesTheQuotedPrice) {
  ShareAccessModel share;
  EXPECT_EQ(share.quoteLabel(), "Looking up the price…") << "no answer yet is no price, not free";
  run(share.refreshQuote());
  const qint64 before = share.quote().balanceMinor;
  share.selectedSku = "week";
  share.selectedNetworkId = "net-home";
  share.name = "Grace & Co=1";
  EXPECT_EQ(share.quoteLabel(), "This invite will hold 5.00 EUR. Balance: " + share.money(before) +
                                    ". Unused QR is refunded.");
  const qint64 price = share.quote().sku("week").priceMinor;
  run(share.generate());
  ASSERT_TRUE(share.invite().has_value()) << share.errorMsg().value_or("").toStdString();
  EXPECT_EQ(share.quote().balanceMinor, before - price);
  EXPECT_EQ(balance(), before - price);
  EXPECT_TRUE(share.qrImage().has_value());
  const QString link = share.joinLink(*share.invite());
  EXPECT_TRUE(link.contains("&name=Grace%20%26%20Co%3D1&network=net-home")) << link.toStdString();
  EXPECT_TRUE(link.contains(QStringLiteral("&server=127.0.0.1%3A%1").arg(fake.apiPort())));

  // Not enough left for a month: refused, the balance stays, the invite shown stays.
  while (balance() >= 1500) run(share.extendSelf());
  const qint64 left = balance();
  share.selectedSku = "month";
  run(share.generate());
  EXPECT_EQ(share.errorMsg(),
            "Not enough wallet balance. Open Pay, or share from remaining VPN time.");
  EXPECT_EQ(balance(), left);
  EXPECT_TRUE(share.invite().has_value());
}

// An invite withdrawn in Manage Access, or no longer pending at the service, or past its time,
// is shown as such when the Share Access window comes back, never as a code to hand out; and
// what a withdrawn unused invite held comes back to the wallet.
TEST_F(AccessModelTest, AnInviteThatNoLongerWorksIsShownAsSuch) {
  using S = ShareAccessModel::InviteStatus;
  ShareAccessModel share;
  run(share.refreshQuote());
  const qint64 before = balance();
  share.name = "Grace";
  share.selectedSku = "week";
  share.selectedNetworkId = "net-home";
  run(share.generate());
  ASSERT_TRUE(share.invite().has_value()) << share.errorMsg().value_or("").toStdString();
  EXPECT_LT(balance(), before);
  run(share.checkInvite());
  EXPECT_EQ(share.inviteStatus(), S::usable);
  EXPECT_FALSE(share.inviteNotice());
  const QDateTime expiry = QDateTime::fromString(share.invite()->expiresAt, Qt::ISODateWithMs);
  ASSERT_TRUE(expiry.isValid()) << share.invite()->expiresAt.toStdString();
  EXPECT_EQ(share.inviteStatus(expiry.addSecs(-1)), S::usable);
  EXPECT_EQ(share.inviteStatus(expiry.addSecs(1)), S::expired);
  EXPECT_EQ(share.inviteNotice(expiry.addSecs(1)),
            "The invite for “Grace” has expired. Its link and QR code no longer work.");

  ManageAccessModel access;
  run(access.refresh());
  ASSERT_EQ(access.invites().size(), 1);
  run(access.cancel(access.invites()[0]));
  ASSERT_FALSE(access.errorMsg()) << access.errorMsg()->toStdString();
  run(share.checkInvite());
  EXPECT_EQ(share.inviteStatus(), S::cancelled);
  EXPECT_EQ(share.inviteNotice(),
            "The invite for “Grace” was cancelled. Its link and QR code no longer work.");
  EXPECT_FALSE(share.qrImage().has_value());
  EXPECT_EQ(share.name, "Grace") << "the window keeps its state";
  EXPECT_EQ(balance(), before) << "the unused invite's money came back";

  // Withdrawn elsewhere (or redeemed): the service no longer lists it.
  run(share.generate());
  ASSERT_TRUE(share.invite().has_value());
  EXPECT_EQ(share.inviteStatus(), S::usable);
  const AccessHooks::Account a = AccessHooks::account();
  ASSERT_TRUE(run(AccessAPIService::cancelInvite(a.baseURL, a.token, share.invite()->token,
                                                 a.tlsSkipVerify))
                  .ok());
  run(share.checkInvite());
  EXPECT_EQ(share.inviteStatus(), S::gone);
  EXPECT_FALSE(share.qrImage().has_value());
}

TEST_F(AccessModelTest, CheckoutCompletesThroughTheReturnLink) {
  PayModel::setPollPause(std::chrono::seconds(30));  // only the return link may finish it
  PayModel pay;
  run(pay.refreshQuote());
  run(pay.refreshMethods());
  pay.buyTime = false;
  pay.selectedTopup = 2000;
  const qint64 before = pay.quote().balanceMinor;
  pay.pay();
  ASSERT_TRUE(waitFor([&] { return !pay.pendingPayRef().isEmpty(); }));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].scheme(), "https");
  EXPECT_EQ(pay.pendingPayKey(), "wallet||2000|card|");  // no Apple Pay on this system
  const QJsonObject sent =
      QJsonDocument::fromJson(fake.log("/access/checkout").last()["body"].toString().toUtf8())
          .object();
  EXPECT_EQ(sent.value("amountMinor").toInteger(), 2000);
  EXPECT_FALSE(sent.contains("sku"));
  fake.control("checkout", {{"ref", pay.pendingPayRef()}, {"outcome", "paid"}});
  PayModel::setPollPause(std::chrono::milliseconds(20));
  EXPECT_FALSE(pay.handleOpenURL(QUrl("norvanetunnel://join?x=1")));
  EXPECT_TRUE(pay.handleOpenURL(QUrl("norvanetunnel://pay?ref=whatever")));
  ASSERT_TRUE(waitFor([&] { return pay.pendingPayRef().isEmpty() && !pay.isLoading(); }));
  EXPECT_FALSE(pay.errorMsg());
  ASSERT_TRUE(waitFor([&] { return pay.quote().balanceMinor == before + 2000; }));
  EXPECT_FALSE(pay.handleOpenURL(QUrl("norvanetunnel://pay")));  // nothing stored now
}

TEST_F(AccessModelTest, FailedExpiredAndUnusableCheckouts) {
  PayModel pay;
  run(pay.refreshQuote());
  struct Case {
    const char* outcome;
    const char* shown;
  } cases[] = {{"failed", "Payment was not completed"}, {"expired", "Already gone"}};
  for (const Case& c : cases) {
    PayModel::setPollPause(std::chrono::seconds(30));
    pay.pay();
    ASSERT_TRUE(waitFor([&] { return !pay.pendingPayRef().isEmpty(); }));
    fake.control("checkout", {{"ref", pay.pendingPayRef()}, {"outcome", c.outcome}});
    PayModel::setPollPause(std::chrono::milliseconds(20));
    pay.handleOpenURL(QUrl("norvanetunnel://pay"));
    ASSERT_TRUE(waitFor([&] { return !pay.isLoading(); }));
    EXPECT_EQ(pay.errorMsg(), c.shown);
    EXPECT_TRUE(pay.pendingPayRef().isEmpty()) << c.outcome;
  }
  // A checkout page that is not https is never opened and nothing is stored.
  for (const char* page : {"http://127.0.0.1/pay", "file:///etc/passwd", "javascript:alert(1)"}) {
    opened.clear();
    fake.fault({{"path", "/access/checkout"},
                {"status", 200},
                {"body", QJsonObject{{"merchantRef", "m"}, {"checkoutUrl", page}}}});
    run(pay.pay());
    EXPECT_EQ(pay.errorMsg(), "Invalid server address") << page;
    EXPECT_TRUE(opened.isEmpty()) << page;
    EXPECT_TRUE(pay.pendingPayRef().isEmpty());
  }
  // Paid but not yet credited, until the attempts run out: the checkout stays stored.
  pay.pay();
  ASSERT_TRUE(waitFor([&] { return !pay.pendingPayRef().isEmpty(); }));
  fake.control("checkout", {{"ref", pay.pendingPayRef()}, {"outcome", "paid"}, {"applied", false}});
  ASSERT_TRUE(waitFor([&] { return !pay.isLoading(); }));
  EXPECT_EQ(pay.errorMsg(), "Payment is still processing — reopen Pay in a minute to check.");
  EXPECT_FALSE(pay.pendingPayRef().isEmpty());
  // Pressing pay with the same choices reopens the stored page; "Start over" forgets it.
  opened.clear();
  pay.pay();
  EXPECT_EQ(opened.size(), 1);
  pay.startOver();
  EXPECT_FALSE(pay.isLoading());
  EXPECT_TRUE(pay.pendingPayRef().isEmpty());
}

// A service that does not answer: every window names what failed, in the user's language, and
// what to do; the platform's terse English goes to the app log.
TEST_F(AccessModelTest, AServiceThatDoesNotAnswerIsNamedInTheUsersLanguage) {
  TempHome home;
  AccountStore::update(
      [](TunnelConfig& c) { c.authProxyPort = QString::number(freeLoopbackPort()); });
  struct Case {
    const char* language;
    const char* networks;  // the list window, which has Refresh
    const char* share;     // a window whose own action tries again
  } cases[] = {
      {"en",
       "The Norvane service does not answer (connection refused). Check the connection; "
       "Refresh tries again.",
       "The Norvane service does not answer (connection refused). Check the connection and try "
       "again."},
      {"ru",
       "Сервис Norvane не отвечает (соединение отклонено). Проверьте подключение; «Обновить» "
       "пробует снова.",
       "Сервис Norvane не отвечает (соединение отклонено). Проверьте подключение и попробуйте "
       "снова."},
  };
  for (const Case& c : cases) {
    Preferences::standard().setValue("appLanguage", c.language);
    MyNetworksModel nets;
    run(nets.refresh());
    EXPECT_EQ(nets.errorMsg(), QString::fromUtf8(c.networks));
    ManageAccessModel access;
    run(access.refresh());
    EXPECT_EQ(access.errorMsg(), QString::fromUtf8(c.networks));
    ShareAccessModel share;
    share.name = "guest";
    run(share.generate());
    EXPECT_EQ(share.errorMsg(), QString::fromUtf8(c.share));
  }
  Preferences::standard().setValue("appLanguage", "en");
  ASSERT_TRUE(AppLog::logFileURL().has_value());
  const QString log = QString::fromUtf8(readAll(*AppLog::logFileURL()));
  EXPECT_TRUE(log.contains("POST 127.0.0.1:") && log.contains("/access/networks failed: "))
      << log.toStdString();
  EXPECT_TRUE(log.contains("Connection refused")) << log.toStdString();
}

TEST(PayKeyTest, ChoicesMakeTheKey) {
  PayModel pay;
  pay.selectedMethod = " Card ";
  EXPECT_EQ(pay.currentCheckoutKey(), "time|week|0|card|");
  pay.selectedMethod = "bank";
  pay.selectedBank = "HABAEE2X";
  EXPECT_EQ(pay.currentCheckoutKey(), "time|week|0|bank|HABAEE2X");
  EXPECT_TRUE(pay.isSelected({"swed", "bank", "Swedbank", "HABAEE2X"}));
  EXPECT_FALSE(pay.isSelected({"card", "card", "Card", ""}));
  EXPECT_EQ(ManageAccessModel::formatHours(36), "36h");
  EXPECT_EQ(ManageAccessModel::formatHours(48), "2d");
  EXPECT_EQ(ManageAccessModel::formatHours(1.5), "1h");
  EXPECT_EQ(ManageAccessModel::formatHours(0), "?");
  EXPECT_EQ(AccessHooks::deviceAddress(QString(128, 'a')).value_or("").size(), 10);
  EXPECT_FALSE(AccessHooks::deviceAddress("zz").has_value());
}

TEST(ManageAccessLabelsTest, ExpiryInTheUsersLanguage) {
  Preferences::standard().setValue("appLanguage", "en");  // for the date in the table
  struct Case {
    const char* lang;
    const char* expiresAt;
    QString shown;
  } cases[] = {
      {"en", "never", "never expires"},
      {"ru", "never", QString::fromUtf8("бессрочно")},
      {"en", "2027-03-01T10:00:00Z",
       "expires " + AccessAPIService::Quote::formatUntil("2027-03-01T10:00:00Z")},
      {"en", "soon", "expires soon"},  // not a time the service writes: shown as it came
  };
  for (const Case& c : cases) {
    Preferences::standard().setValue("appLanguage", c.lang);
    EXPECT_EQ(ManageAccessModel::expiryLabel(c.expiresAt), c.shown) << c.expiresAt;
  }
  Preferences::standard().setValue("appLanguage", "en");
  EXPECT_FALSE(ManageAccessModel::expiryLabel("2027-03-01T10:00:00Z").contains("T10"))
      << "a service time is shown as a date, not as the service wrote it";
  Preferences::standard().setValue("appLanguage", "ru");
  EXPECT_EQ(ManageAccessModel::formatHours(36), QString::fromUtf8("36 ч"));
  EXPECT_EQ(ManageAccessModel::formatHours(48), QString::fromUtf8("2 дн."));
  EXPECT_EQ(ManageAccessModel::formatHours(0), "?");
  Preferences::standard().setValue("appLanguage", "en");
}

}  // namespace
