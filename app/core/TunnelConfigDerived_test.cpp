/*
 * Checks the values that TunnelConfig derives from its stored fields: session state, addresses,
 * bypass hosts, menu texts. The tests set fields directly on a fresh record and compare what the
 * methods return, many through tables whose rows each hold one edge case. Table checks print the
 * input on failure, so the failing row can be told from the message. The last test also needs the
 * shared preferences, which it sets and then clears.
 */
#include <gtest/gtest.h>

#include "app/core/Preferences.h"
#include "app/core/TunnelConfig.h"
#include "app/testing/QtPrinters.h"

namespace {

TEST(TunnelConfigDerived, SessionAndAccount) {
  TunnelConfig c;
  EXPECT_FALSE(c.hasSession());
  // Whitespace alone must not pass for a token.
  c.token = "  \n";
  EXPECT_FALSE(c.hasSession());
  // The device key is tested alone to show the difference: a session, but no account.
  c.deviceKeyHex = "k";
  EXPECT_TRUE(c.hasSession());
  EXPECT_FALSE(c.hasAccount());
  c.deviceKeyHex.clear();
  c.keySession = true;
  EXPECT_TRUE(c.hasSession());
  EXPECT_TRUE(c.hasAccount());
}

// Each row starts from a new record, so a port set in one row cannot leak into the next.
TEST(TunnelConfigDerived, AuthUrlTable) {
  struct Case {
    QString server;
    std::optional<QString> port;
    QString expect;
  };
  // Covers a blank server, a port that is replaced, a custom port with spaces around it, a blank
  // port that falls back to 8445, and inputs with a port but no host, which must give nothing.
  const Case cases[] = {
      {"  \t", std::nullopt, ""},
      {"https://h.example:8446", std::nullopt, "https://h.example:8445"},
      {"h.example:9999", std::nullopt, "https://h.example:8445"},
      {"h.example", QString(" 7000 "), "https://h.example:7000"},
      {"h.example", QString("   "), "https://h.example:8445"},
      {":8446", std::nullopt, ""},
      {"tcp://:1", std::nullopt, ""},
  };
  for (const Case& k : cases) {
    TunnelConfig c;
    c.server = k.server;
    c.authProxyPort = k.port;
    EXPECT_EQ(c.effectiveAuthURL(), k.expect) << k.server.toStdString();
  }
}

TEST(TunnelConfigDerived, WsPathAndReportUrl) {
  TunnelConfig c;
  for (QString p : {"/", "   ", ""}) {
    c.wsPath = p;
    EXPECT_EQ(c.effectiveWSPath(), "/vpn");
  }
  // Surrounding spaces are trimmed from a custom path too.
  c.wsPath = " /x ";
  EXPECT_EQ(c.effectiveWSPath(), "/x");

  // With neither address set there is nothing to derive from.
  EXPECT_EQ(c.effectiveReportURL(), "");
  c.discoveryURL = "https://d.example/v1/servers";
  EXPECT_EQ(c.effectiveReportURL(), "https://d.example/v1/metrics");
  // A discovery address without the known ending has its trailing slash removed before the metrics
  // path is added.
  c.discoveryURL = "https://d.example/";
  EXPECT_EQ(c.effectiveReportURL(), "https://d.example/v1/metrics");
  // The discovery address is still set here, so this also shows that the explicit one wins.
  c.reportURL = " https://r.example/m ";
  EXPECT_EQ(c.effectiveReportURL(), "https://r.example/m");
}

TEST(TunnelConfigDerived, BlockTrackers) {
  TunnelConfig c;
  // A fresh record has no stored choice, and that reads as on.
  EXPECT_TRUE(c.blockTrackersEnabled());
  c.blockTrackers = false;
  EXPECT_FALSE(c.blockTrackersEnabled());
}

TEST(TunnelConfigDerived, BypassHostTable) {
  // The first row passes through nearly every cut at once. The IPv6 rows keep all their colons and
  // brackets, since only a single colon is read as a port.
  const std::pair<QString, QString> cases[] = {
      {"  HTTPS://user:pw@*.Example.COM:8443/path?q#f ", "example.com"},
      {"example.com.", "example.com"},
      {"...", ""},
      {"/only/a/path", ""},
      {"[::1]:80", "[::1]:80"},
      {"fe80::1", "fe80::1"},
      {"a.com?x", "a.com"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(TunnelConfig::bypassHost(in), out) << in.toStdString();
}

// A name in another script is stored in its ASCII form and read in its own; the round trip
// gives the stored name back.
TEST(TunnelConfigDerived, BypassHostForDisplayTable) {
  const std::pair<QString, QString> cases[] = {
      {"xn--e1afmkfd.xn--p1ai", "пример.рф"},
      {"xn--80aswg.com", "сайт.com"},
      {"shop.xn--p1ai", "shop.рф"},
      {"bahn.de", "bahn.de"},
      {"xn--.de", "xn--.de"},  // not a valid encoding: shown as stored
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(TunnelConfig::bypassHostForDisplay(stored), shown) << stored.toStdString();
    // Rows shown unchanged are left out of the round trip: "xn--.de" is no valid encoding and
    // would not come back as a host name.
    if (shown != stored) {
      EXPECT_EQ(TunnelConfig::bypassHostName(shown), stored);
    }
  }
}

TEST(TunnelConfigDerived, BypassDomainsListNormalisesAndDeduplicates) {
  TunnelConfig c;
  // "B.com" and the URL are the same host after normalising, so the first position is kept; "..."
  // leaves nothing and is dropped.
  c.bypassDomains = QStringList{"B.com", "...", "https://b.com/x", "a.com"};
  EXPECT_EQ(c.bypassDomainsList(), (QStringList{"b.com", "a.com"}));
}

TEST(TunnelConfigDerived, BypassDomainsSetterStampsTheActiveProfileOnChangeOnly) {
  TunnelConfig c;
  // Setting an empty list leaves the field absent, not present and empty.
  c.setBypassDomainsList({});
  EXPECT_FALSE(c.bypassDomains.has_value());

  c.bypassProfiles = TunnelConfig::ProfileMap{{"p", {"a.com"}}};
  c.activeBypassProfile = "p";
  // A deletion mark for the same name is planted so that the later stamp can be seen to remove it.
  c.bypassProfileDeleted = TunnelConfig::TimeMap{{"p", 5}};
  c.setBypassDomainsList({"a.com"}, 100);  // the profile's own list: no stamp
  EXPECT_FALSE(c.bypassProfileTimes.has_value());
  // "A.com" differs from the stored "a.com" as text, and the comparison is exact, so this counts
  // as a change.
  c.setBypassDomainsList({"A.com", "b.com"}, 200);
  EXPECT_EQ(c.bypassProfiles->value("p"), (QStringList{"A.com", "b.com"}));  // stored as given
  EXPECT_EQ(c.bypassProfileTimes->value("p"), 200);
  EXPECT_FALSE(c.bypassProfileDeleted.has_value());

  // An active name without a stored profile must not create one.
  c.activeBypassProfile = "missing";
  c.setBypassDomainsList({"z.com"}, 300);
  EXPECT_FALSE(c.bypassProfiles->contains("missing"));
}

TEST(TunnelConfigDerived, JoinAddressTable) {
  struct Case {
    QString address, tunnelPort, apiPort, expect;
  };
  // The row with tunnel port 9000 shows that the replaced port is the one passed in, not a fixed
  // 8446: there 9000 becomes 7000, while with the default tunnel port it is kept.
  const Case cases[] = {
      {"h.example", "", "", "h.example:8445"},
      {"h.example:8446", "", "", "h.example:8445"},
      {"h.example:", "", "", "h.example:8445"},
      {"h.example:9000", "", "", "h.example:9000"},
      {"h.example:9000", "9000", "7000", "h.example:7000"},
      {" https://h.example:8446/// ", "", "", "h.example:8445"},
      {"   ", "", "", ""},
      {"https:///", "", "", ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(TunnelConfig::joinAddress(k.address, k.tunnelPort, k.apiPort), k.expect)
        << k.address.toStdString();
  }
}

TEST(TunnelConfigDerived, MenuLabelAndKindDescriptionInEnglish) {
  // The expected texts are English, so the language is fixed here; the removal at the end keeps
  // the setting from reaching other tests.
  Preferences::standard().setValue("appLanguage", "en");
  TunnelConfig c;
  EXPECT_EQ(c.sessionMenuLabel(), "Signed in");
  c.keySession = true;
  EXPECT_EQ(c.sessionMenuLabel(), "Signed in with this device's key");
  c.lastEmail = " me@example.com ";
  EXPECT_EQ(c.sessionMenuLabel(), "Signed in as me@example.com");
  c.keySession = false;
  c.lastEmail.clear();
  c.deviceKeyHex = "k";
  EXPECT_EQ(c.sessionMenuLabel(), "Joined with invite");
  // Once a token is present the device key no longer means an invite, and without an email only
  // the plain label is left.
  c.token = "t";
  EXPECT_EQ(c.sessionMenuLabel(), "Signed in");

  EXPECT_EQ(TunnelConfig::kindDescription(QString("MESH")), "your devices only");
  EXPECT_EQ(TunnelConfig::kindDescription(QString("l2")), "one network segment");
  // "tap", "exit" and no kind all fall through to the general text.
  for (auto k :
       {std::optional<QString>("exit"), std::optional<QString>("tap"), std::optional<QString>()}) {
    EXPECT_EQ(TunnelConfig::kindDescription(k), "internet and your devices");
  }
  Preferences::standard().remove("appLanguage");
}

}  // namespace
