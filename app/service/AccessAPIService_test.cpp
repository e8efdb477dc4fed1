// The access request routine and its typed calls against nv-fakeservice: status mapping, the
// re-signed retry, URL and header rules, lenient answers, and a wallet that balances.
#include "app/service/AccessAPIService.h"

#include <QJsonDocument>

#include "app/service/ServiceTestSupport.h"

namespace {

namespace A = AccessAPIService;
using K = AccessError::Kind;

class AccessAPITest : public FakeServiceTest {
 protected:
  // The login must succeed before any test runs: a fatal assertion here ends the set-up, and gtest
  // then skips the test body, so no test goes on with an empty token or base.
  void SetUp() override {
    FakeServiceTest::SetUp();
    useKeyFirst(false);
    auto r = run(AuthService::login(target(), "user@example.com", "correct horse"));
    ASSERT_TRUE(r.ok());
    token = r->token;
    base = QStringLiteral("https://127.0.0.1:%1").arg(fake.apiPort());
  }
  // Plants a canned answer for one path. Tests call it just before the request it is meant for, so
  // the client sees exactly this status, body and set of headers in place of the fake's own reply.
  void answer(const char* path, int status, const QString& body, QJsonObject headers = {}) {
    fake.fault({{"path", path}, {"status", status}, {"body", body}, {"headers", headers}});
  }
  // The wallet as the service reports it, read through the configuration answer. Quote::parse
  // expects the whole answer, so the share object is wrapped again first. A failed fetch gives -1,
  // and two failed reads cannot pass for a purchase: -1 is not -1 - 500.
  qint64 balance() {
    auto c = run(AuthService::fetchConfig(target(), token));
    return c.ok() ? A::Quote::parse(QJsonObject{{"share", c->share}}).balanceMinor : -1;
  }
  QString token, base;
};

// Walks listInvites through the status table. Only 402 needs the body as well: the error code
// insufficient_entitlement selects its own kind, while an empty body, text that is not JSON or
// another code all mean insufficientFunds. A status without a kind of its own stays http and keeps
// its number and body.
TEST_F(AccessAPITest, StatusesMapToTheirErrors) {
  struct Case {
    int status;
    QString body;
    K kind;
    // Empty means that only the kind is checked for this row.
    QString text;
  } cases[] = {
      {401, "", K::unauthorized, "Session expired — sign in again"},
      {402, R"({"error":"insufficient_entitlement"})", K::insufficientEntitlement,
       "Not enough remaining VPN time for this pack."},
      {402, "", K::insufficientFunds,
       "Not enough wallet balance. Open Pay, or share from remaining VPN time."},
      {402, "not json", K::insufficientFunds, ""},
      {402, R"({"error":"other"})", K::insufficientFunds, ""},
      {404, "", K::notFound, "Already gone"},
      {409, "", K::noEntitlementWindow, ""},
      {412, "", K::keypairAuthDisabled, ""},
      {503, "", K::billingUnavailable, "Billing is not configured on this server yet"},
      {500, "boom", K::http, "HTTP 500: boom"},
      {418, "", K::http, "HTTP 418: "},
  };
  for (const Case& c : cases) {
    answer("/access/invites", c.status, c.body);
    auto r = run(A::listInvites(base, token, false));
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status << " " << c.body.toStdString();
    if (!c.text.isEmpty()) {
      EXPECT_EQ(r.error().errorDescription(), c.text) << c.status;
    }
  }
}

// A 401 that carries a readable X-Norvane-Time is retried once, signed with that time. Without a
// usable time the first refusal is final.
TEST_F(AccessAPITest, RefusalWithTheServiceTimeIsSignedOnceMore) {
  answer("/access/invites", 401, "", {{"X-Norvane-Time", "1700000000"}});
  // The re-signed request carries a time an hour off the fake's clock: refused again, final.
  auto r = run(A::listInvites(base, token, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::unauthorized);
  QJsonArray log = fake.log("/access/invites");
  // The first attempt and one retry. A third entry would mean that a refused retry starts another.
  ASSERT_EQ(log.size(), 2);
  // log[1] is the retry. Its signed time equals the header's value, which shows that it comes from
  // the answer and not from the local clock.
  EXPECT_EQ(deviceHeaderTime(requestHeader(log[1], "Norvane-Device")), 1700000000);

  // Times that cannot be used: empty, digits followed by a letter, a sign without digits, and a
  // 20-digit number too large for 64 bits.
  for (const char* bad : {"", "12a", "+", "99999999999999999999"}) {
    // The count below is for one value at a time, so each pass has to start from an empty log.
    fake.control("reset", {});
    answer("/access/invites", 401, "", {{"X-Norvane-Time", bad}});
    EXPECT_FALSE(run(A::listInvites(base, token, false)).ok());
    EXPECT_EQ(fake.log("/access/invites").size(), 1) << bad;
  }
}

// A trailing slash on the base must not double the one that begins the path, and a token of blanks
// counts as no token, so Authorization is left out. A GET without a body sends no Content-Type,
// but the device signature goes along even without a token.
TEST_F(AccessAPITest, UrlAndHeaders) {
  auto r = run(A::listInvites(base + "/", "   ", false));
  ASSERT_FALSE(r.ok());  // no token: the device is not enrolled with the fake
  QJsonArray log = fake.log("/access/invites");
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log[0].toObject().value("path").toString(), "/access/invites");
  EXPECT_EQ(requestHeader(log[0], "Authorization"), "");
  EXPECT_EQ(requestHeader(log[0], "Content-Type"), "");
  EXPECT_TRUE(requestHeader(log[0], "Norvane-Device").startsWith("pub="));
  // An empty base, text without a scheme and a bare "//" all end as invalidURL.
  for (const QString& b : {QString(), QStringLiteral("not a url"), QStringLiteral("//")}) {
    auto bad = run(A::listInvites(b, token, false));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().errorDescription(), "Invalid server address") << b.toStdString();
  }
}

// The invite token holds characters with a meaning in URLs. Sent raw, "/" would add a path level
// and "?" would start a query; encoded, they become %2F and %3F and the space %20. The fake knows
// no such invite, hence notFound.
TEST_F(AccessAPITest, IdsInPathsAreOneEncodedSegment) {
  auto r = run(A::cancelInvite(base, token, "a/b c?d", false));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::notFound);
  QJsonArray log = fake.log();
  EXPECT_EQ(log.last().toObject().value("path").toString(), "/access/invites/a%2Fb%20c%3Fd");
  EXPECT_EQ(log.last().toObject().value("method").toString(), "DELETE");
}

// An empty 200 is a success for the list calls: lists come back empty and the pay catalog keeps
// the defaults of its struct. Calls that must return one record fail instead.
TEST_F(AccessAPITest, EmptyAnswersTakeDefaults) {
  const char* paths[] = {"/access/invites", "/access/devices", "/access/my-devices",
                         "/access/pay-methods"};
  for (const char* p : paths) answer(p, 200, "");
  EXPECT_TRUE(run(A::listInvites(base, token, false))->isEmpty());
  EXPECT_TRUE(run(A::listDevices(base, token, false))->isEmpty());
  EXPECT_TRUE(run(A::listMyDevices(base, token, false))->isEmpty());
  // "de" is not among the countries payCountry knows, so the query asserted below carries EE.
  auto cat = run(A::listPayMethods(base, token, "de", false));
  EXPECT_EQ(cat->currency, "EUR");
  EXPECT_EQ(cat->topupPresetsMinor, (QList<qint64>{500, 1000, 2000}));
  EXPECT_TRUE(cat->methods.isEmpty());
  EXPECT_EQ(fake.log("/access/pay-methods").last().toObject().value("query"), "country=EE");
  // An array where a single object is due. Both calls report it as http with status 0, which no
  // real answer has.
  for (const char* p : {"/access/invites", "/access/self"}) answer(p, 200, "[1]");
  auto inv = run(A::createInvite(base, token, "n", "day", "wallet", false));
  EXPECT_EQ(inv.error().errorDescription(), "HTTP 0: unexpected response");
  EXPECT_EQ(run(A::extendSelf(base, token, "day", false)).error().errorDescription(),
            "HTTP 0: unexpected response");
}

// Incomplete records are filled in where possible and dropped only when they lack an id.
TEST_F(AccessAPITest, LenientRecords) {
  answer("/access/devices", 200, R"([{"pubKey":"p","name":"n"}])");
  auto keys = run(A::listDevices(base, token, false));
  ASSERT_EQ(keys->size(), 1);
  EXPECT_EQ(keys->at(0).expiresAt, "never");
  // The entry with the empty id disappears. The other has no title and shows "card", which is both
  // its id and its kind.
  answer("/access/pay-methods", 200, R"({"methods":[{"id":""},{"id":"card","kind":"card"}]})");
  auto cat = run(A::listPayMethods(base, token, "LV", false));
  ASSERT_EQ(cat->methods.size(), 1);
  EXPECT_EQ(cat->methods[0].title, "card");
  answer("/access/my-devices", 200,
         R"([{"key":"k","lastSeen":"2026-03-01T12:00:00.123+02:00","online":true},{"key":"x",
             "lastSeen":"yesterday"}])");
  auto mine = run(A::listMyDevices(base, token, false));
  ASSERT_EQ(mine->size(), 2);
  // The fraction .123 is dropped and the offset applied: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(mine->at(0).lastSeen, QDateTime::fromString("2026-03-01T10:00:00Z", Qt::ISODate));
  EXPECT_TRUE(mine->at(0).online);
  // An unreadable time empties only this field; the device stays in the list.
  EXPECT_FALSE(mine->at(1).lastSeen.has_value());
}

// Follows the money through a purchase for a guest and one for the account: a week costs 500 and a
// day 100, so the balance falls by 500 and then by 600 in total.
TEST_F(AccessAPITest, InviteAndOwnTimeComeOutOfTheWallet) {
  const qint64 before = balance();
  auto inv = run(A::createInvite(base, token, "mum's phone", "week", "wallet", false));
  ASSERT_TRUE(inv.ok()) << inv.error().errorDescription().toStdString();
  EXPECT_EQ(inv->networkId, "net-home");  // the fake's choice when none is sent
  // Looks at the body that was sent: an empty networkId is left out altogether, which leaves the
  // choice to the service.
  EXPECT_FALSE(
      QJsonDocument::fromJson(fake.log("/access/invites").last()["body"].toString().toUtf8())
          .object()
          .contains("networkId"));
  EXPECT_EQ(balance(), before - 500);
  auto listed = run(A::listInvites(base, token, false));
  ASSERT_EQ(listed->size(), 1);
  // A week in hours: 7 * 24 = 168.
  EXPECT_EQ(listed->at(0).grantHours, 168);
  // The create answer named the network, but the list answer does not, so the field stays empty.
  EXPECT_TRUE(listed->at(0).networkId.isEmpty());
  auto bought = run(A::extendSelf(base, token, "day", false));
  ASSERT_TRUE(bought.ok());
  EXPECT_EQ(bought->priceMinor, 100);
  EXPECT_FALSE(bought->validUntil.isEmpty());
  EXPECT_EQ(balance(), before - 600);
  EXPECT_TRUE(run(A::cancelInvite(base, token, listed->at(0).token, false)).ok());
  EXPECT_TRUE(run(A::listInvites(base, token, false))->isEmpty());
}

}  // namespace
