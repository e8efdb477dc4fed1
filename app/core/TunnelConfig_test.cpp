/*
 * Pins down how TunnelConfig maps between stored JSON and a loaded record, in both directions. A
 * table drives fromJson through odd but parseable inputs, where a bad value costs no more than its
 * own key. Separate tests cover text that fails the read, the exact key set toJson writes, and a
 * full write-read-write cycle. Many checks compare toJson output instead of single fields, so a
 * change to one default or to the written keys can fail several tests at once.
 */
#include "app/core/TunnelConfig.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "app/core/BuildSettings.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/SampleConfig.h"

namespace {

// Text that does not parse, or whose top level is not an object, comes back as an empty object. A
// check that a key is missing therefore passes on broken output too, unless a size or presence
// check stands beside it.
QJsonObject parsed(const QByteArray& json) { return QJsonDocument::fromJson(json).object(); }

TEST(TunnelConfig, DefaultsOfANewRecord) {
  TunnelConfig c;
  EXPECT_EQ(c.server, QString(BuildSettings::kDefaultServerHost) + ":8446");
  // The length is checked apart from the value: the next line compares with the same constant the
  // default may come from, so it would not notice a key of the wrong length.
  EXPECT_EQ(c.realityPublicKey.size(), 43);
  EXPECT_EQ(c.realityPublicKey, BuildSettings::kRealityPublicKey);
  EXPECT_EQ(c.realityServerName, BuildSettings::kRealityServerName);
  EXPECT_EQ(c.extraNetworkIdsJSON, "[]");
  EXPECT_EQ(c.networksJSON, "[]");
  EXPECT_EQ(c.transport, "reality");
  EXPECT_EQ(c.wsPath, "/vpn");
  EXPECT_EQ(c.obfs, "none");
  EXPECT_EQ(c.realityShortID, "7c15e08d4fa6b9c1");
  EXPECT_EQ(c.realityFingerprint, "chrome");
  EXPECT_TRUE(c.tlsEnabled);
  EXPECT_EQ(c.socksAddr, "127.0.0.1:1080");
  EXPECT_EQ(c.mode, "tun");
  EXPECT_TRUE(c.keyFirst);
  // A plain new record counts as not yet migrated, while builtIn() starts out migrated. The table
  // below relies on this difference to tell which of the two an unusable top level falls back to.
  EXPECT_FALSE(c.keyFirstMigrated);
  EXPECT_TRUE(TunnelConfig::builtIn().keyFirstMigrated);
  // These are optionals, so the test is for presence: one holding an empty text or list would
  // count as true and fail here.
  EXPECT_FALSE(c.authProxyPort || c.blockTrackers || c.bypassDomains || c.bypassSuggested);
}

// Stored JSON -> the loaded record, one case per shape the store may hold.
TEST(TunnelConfig, TolerantReadingTable) {
  struct Case {
    const char* name;
    QByteArray json;
    std::function<void(const TunnelConfig&)> check;
  };
  const Case cases[] = {
      {"empty object: every default", "{}",
       [](const TunnelConfig& c) { EXPECT_EQ(c.toJson(), TunnelConfig().toJson()); }},
      {"wrong type under one key leaves the rest", R"({"tlsEnabled":"no","mode":"socks"})",
       [](const TunnelConfig& c) {
         EXPECT_TRUE(c.tlsEnabled);
         EXPECT_EQ(c.mode, "socks");
         // Comparing the whole output with a default record that differs in mode alone shows that
         // the bad tlsEnabled disturbed no other written field.
         TunnelConfig expect;
         expect.mode = "socks";
         EXPECT_EQ(c.toJson(), expect.toJson());
       }},
      {"null keeps defaults and optionals absent",
       R"({"transport":null,"blockTrackers":null,"authProxyPort":null})",
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.transport, "reality");
         EXPECT_FALSE(c.blockTrackers.has_value());
         EXPECT_FALSE(c.authProxyPort.has_value());
       }},
      {"empty string is a value", R"({"transport":"","authProxyPort":""})",
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.transport, "");
         // ASSERT returns from this lambda alone, which is enough to avoid reading an empty
         // optional; the loop still goes on to the next case.
         ASSERT_TRUE(c.authProxyPort.has_value());
         EXPECT_EQ(*c.authProxyPort, "");
       }},
      {"numbers are not Booleans nor texts", R"({"killSwitch":1,"server":5,"keyFirst":0})",
       [](const TunnelConfig& c) {
         // Each number is chosen against the default: if 1 were taken as true killSwitch would
         // turn on, and if 0 were taken as false keyFirst would turn off.
         EXPECT_FALSE(c.killSwitch);
         EXPECT_EQ(c.server, TunnelConfig().server);
         EXPECT_TRUE(c.keyFirst);
       }},
      {"map with a non-integer value is absent",
       R"({"bypassProfileTimes":{"a":1,"b":"2"},"bypassProfileDeleted":{"a":1.5},
           "bypassOfferDismissed":{"ru":1700000000123}})",
       [](const TunnelConfig& c) {
         // One bad entry drops the whole map, so the valid "a":1 is lost as well. The last map
         // shows that a millisecond value too large for 32 bits is kept intact.
         EXPECT_FALSE(c.bypassProfileTimes.has_value());
         EXPECT_FALSE(c.bypassProfileDeleted.has_value());
         ASSERT_TRUE(c.bypassOfferDismissed.has_value());
         EXPECT_EQ(c.bypassOfferDismissed->value("ru"), 1700000000123LL);
       }},
      {"list with a non-text element is absent",
       R"({"bypassDomains":["a.com",3],"bypassProfiles":{"p":["x"],"q":"y"}})",
       [](const TunnelConfig& c) {
         // The same all-or-nothing rule holds one level down: the list under "p" is good, but the
         // text under "q" makes the entire map absent.
         EXPECT_FALSE(c.bypassDomains.has_value());
         EXPECT_FALSE(c.bypassProfiles.has_value());
       }},
      {"nested suggestions and base lists",
       R"({"bypassSuggested":{"ru":{"video":["a.ru"]}},
           "bypassBaseLists":[{"country":"RU","name":"Base","domains":["a.ru"],"extra":1}]})",
       [](const TunnelConfig& c) {
         ASSERT_TRUE(c.bypassSuggested.has_value());
         EXPECT_EQ(c.bypassSuggested->value("ru").value("video"), QStringList{"a.ru"});
         ASSERT_TRUE(c.bypassBaseLists.has_value());
         EXPECT_EQ(c.bypassBaseLists->at(0).name, "Base");
         // The unknown key "extra" does not spoil the entry, and a missing apps list stays absent
         // instead of becoming an empty one.
         EXPECT_FALSE(c.bypassBaseLists->at(0).apps.has_value());
       }},
      {"a malformed base list drops the whole list",
       R"({"bypassBaseLists":[{"country":"RU","name":"Base","domains":["a.ru"]},{"name":"x"}]})",
       [](const TunnelConfig& c) { EXPECT_FALSE(c.bypassBaseLists.has_value()); }},
      {"top-level array reads as defaults", "[1,2,3]",
       [](const TunnelConfig& c) {
         // Valid JSON of the wrong shape is a successful read of a plain new record, not of
         // builtIn(), whose flag would be true. Text that is not JSON fails instead, as the next
         // test shows.
         EXPECT_FALSE(c.keyFirstMigrated);
         EXPECT_EQ(c.toJson(), TunnelConfig().toJson());
       }},
      {"top-level scalar reads as defaults", "\"hello\"",
       [](const TunnelConfig& c) { EXPECT_EQ(c.toJson(), TunnelConfig().toJson()); }},
      {"unknown keys are ignored and not written back", R"({"futureKey":true,"isAdmin":true})",
       [](const TunnelConfig& c) {
         EXPECT_TRUE(c.isAdmin);
         EXPECT_FALSE(parsed(c.toJson()).contains("futureKey"));
       }},
      {"key names are case-sensitive", R"({"Mode":"socks","TLSEnabled":false})",
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.mode, "tun");
         EXPECT_TRUE(c.tlsEnabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = TunnelConfig::fromJson(c.json);
    // Here ASSERT leaves the test itself, so a failed read ends the table and the later cases do
    // not run.
    ASSERT_TRUE(read.has_value());
    c.check(*read);
  }
}

TEST(TunnelConfig, InvalidJsonFailsTheRead) {
  // An empty text is an error although "{}" is not, and nothing may follow the closing brace. The
  // last sample starts with bytes that cannot occur in UTF-8.
  for (QByteArray bad : {QByteArray(""), QByteArray("{"), QByteArray("not json"),
                         QByteArray("{\"a\":1} trailing"), QByteArray("\xff\xfe{}")}) {
    EXPECT_FALSE(TunnelConfig::fromJson(bad).has_value()) << bad.constData();
  }
}

TEST(TunnelConfig, WritesCompactJsonWithOptionalsOnlyWhenPresent) {
  TunnelConfig c;
  QByteArray json = c.toJson();
  // This looks at the raw text, so it works only as long as no default value contains a space
  // itself.
  EXPECT_FALSE(json.contains(' ') || json.contains('\n'));
  QJsonObject o = parsed(json);
  // The lists below can only find keys they name; the count catches a key that was added to the
  // output without being listed. A new plain field changes this number, and a new optional changes
  // the 45 in the round trip: 31 plain keys and 14 optionals.
  EXPECT_EQ(o.size(), 31);
  for (const char* key :
       {"authProxyPort", "blockTrackers", "bypassDomains", "bypassProfiles", "activeBypassProfile",
        "bypassProfileTimes", "bypassProfileDeleted", "bypassBaseLists", "bypassCountry",
        "bypassOfferDismissed", "bypassAdviceAgreed", "bypassCanEditBase", "bypassSuggested",
        "bypassCheckAgreed"}) {
    EXPECT_FALSE(o.contains(key)) << key;
  }
  for (const char* key : {"server",
                          "keyHex",
                          "token",
                          "lastEmail",
                          "deviceKeyHex",
                          "networkId",
                          "extraNetworkIdsJSON",
                          "networksJSON",
                          "transport",
                          "wsPath",
                          "obfs",
                          "obfsManual",
                          "realityPublicKey",
                          "realityShortID",
                          "realityServerName",
                          "realityFingerprint",
                          "tlsEnabled",
                          "tlsSkipVerify",
                          "socksAddr",
                          "mode",
                          "coordURL",
                          "allowManagedRoutes",
                          "killSwitch",
                          "rotateConns",
                          "keyFirst",
                          "keySession",
                          "keyFirstMigrated",
                          "discoveryURL",
                          "reportURL",
                          "isAdmin",
                          "fleetConsoleURL"}) {
    EXPECT_TRUE(o.contains(key)) << key;
  }
}

// Every field set to a non-default value survives writing and reading, and an optional that
// is present but empty stays present.
TEST(TunnelConfig, RoundTripPreservesEveryField) {
  // The sample has to set each optional, or the count of 45 fails. It also holds an empty
  // bypassDomains list and an empty authProxyPort text for the checks at the end.
  TunnelConfig c = fullySetConfig();

  QByteArray json = c.toJson();
  EXPECT_EQ(parsed(json).size(), 45);
  auto back = TunnelConfig::fromJson(json);
  ASSERT_TRUE(back.has_value());
  // Equal text after a second write means that no written field was lost or altered on the way.
  EXPECT_EQ(back->toJson(), json);
  // The value is 2^53 + 1. Passing through a double would round it to 9007199254740992, so the
  // integer has to be read and written as a 64-bit number.
  EXPECT_EQ(back->bypassProfileTimes->value("p"), 9007199254740993LL);  // beyond a double
  ASSERT_TRUE(back->bypassDomains.has_value());
  EXPECT_TRUE(back->bypassDomains->isEmpty());
  ASSERT_TRUE(back->activeBypassProfile.has_value());
  EXPECT_EQ(*back->authProxyPort, "");
  EXPECT_EQ(back->bypassBaseLists->at(0), c.bypassBaseLists->at(0));
}

}  // namespace
