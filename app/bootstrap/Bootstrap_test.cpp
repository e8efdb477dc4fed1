// The bootstrap manifest: the readings of stored and fetched texts, and refresh() against
// nv-fakeservice's DNS-over-HTTPS resolver and mirrors, with envelopes the fake signs.
#include "app/bootstrap/Bootstrap.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/core/Preferences.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

// Covers joining, both escapes, and text outside quotes. In the out\side case the backslash stands
// outside a string, so it is dropped with the rest and does not escape anything.
TEST(Bootstrap, UnquoteTXT) {
  const std::pair<QString, QString> cases[] = {
      {R"("abc" "def")", "abcdef"}, {R"("a\"b")", "a\"b"},    {R"("x\\y")", "x\\y"},
      {R"(out\side "in")", "in"},   {"no quotes at all", ""}, {R"("")", ""},
      {R"("open)", "open"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(Bootstrap::unquoteTXT(in), want) << in.toStdString();
}

TEST(Bootstrap, NamesFromTheStoredManifest) {
  const QStringList defaults{"a.example", "b.example"};
  struct Case {
    std::optional<QString> stored;
    QStringList want;
  };
  // In the third case " c.example\n" trims to a name already added and "a.example" is a default,
  // so both vanish; the two blank entries are dropped as well. That leaves the defaults followed
  // by c and d.
  const Case cases[] = {
      {std::nullopt, defaults},
      {"not json", defaults},
      {R"({"d":["c.example"," c.example\n","a.example","","  ","d.example"]})",
       {"a.example", "b.example", "c.example", "d.example"}},
      {R"({"d":["c.example",5]})", defaults},  // one non-text entry: the whole list is ignored
      {R"({"d":"c.example"})", defaults},
  };
  for (const Case& c : cases) EXPECT_EQ(Bootstrap::names(defaults, c.stored), c.want);
}

TEST(Bootstrap, HexAndBase64) {
  EXPECT_EQ(Bootstrap::fromHex(" 0aFf\n"), QByteArray("\x0a\xff", 2));
  EXPECT_EQ(Bootstrap::fromHex(""), QByteArray());
  // An odd length, non-hex letters, a sign and a "0x" prefix each give none; a general number
  // parser might have taken the last two.
  for (const char* bad : {"abc", "zz", "+f", "0x"}) EXPECT_FALSE(Bootstrap::fromHex(bad)) << bad;
  const QByteArray bytes("\xfb\xff\x01", 3);
  // Both alphabets, with the fill present and left out. The three-character "-_8" passes because
  // decodeBase64() adds the missing "=" itself.
  for (const char* ok : {"+/8B", "-_8B", "+/8=", "-_8"}) {
    ASSERT_TRUE(Bootstrap::decodeBase64(ok)) << ok;
  }
  EXPECT_EQ(*Bootstrap::decodeBase64("-_8B"), bytes);
  // A space, a line end, one "=" too many and a foreign character: each must fail the decoding,
  // not be skipped.
  for (const char* bad : {"+/ 8B", "+/8B\n", "+/8B=", "*abc"})
    EXPECT_FALSE(Bootstrap::decodeBase64(bad)) << bad;
}

// Reads hand-written texts straight from the preferences, without accept(), to show which flaws
// cost a single entry and which cost the whole list.
TEST(Bootstrap, StoredManifestReaders) {
  TempHome home;
  Preferences prefs(home.file("p.json"));
  prefs.setValue(Bootstrap::kManifestKey, R"({"s":[
      {"a":"r:1","t":"reality"},{"a":"w:1","t":"ws"},{"a":"any:1"},{"a":"empty:1","t":""},
      {"a":"num:1","t":5},{"a":"","t":"reality"},{"t":"reality"},{"a":"r:1","t":"reality"}],
      "u":["https://u.example/", " https://u.example ","http://plain.example","/https://v.example/"]})");
  // For "reality", the "ws" entry and the two without a usable address are left out. The entries
  // with a missing, empty or numeric "t" match any transport, and "r:1" appears twice because
  // duplicates are kept.
  EXPECT_EQ(Bootstrap::cachedServers("reality", prefs),
            (QStringList{"r:1", "any:1", "empty:1", "num:1", "r:1"}));
  // The first two entries become equal once trimmed and stripped of slashes, so one remains; the
  // plain http base is refused.
  EXPECT_EQ(Bootstrap::updateBases(prefs), (QStringList{"https://u.example", "https://v.example"}));
  // Here each list has one element of the wrong type, so the good entry beside it is lost too and
  // both readers return nothing.
  prefs.setValue(Bootstrap::kManifestKey, R"({"s":[{"a":"r:1"},"x"],"u":["https://a",1]})");
  EXPECT_TRUE(Bootstrap::cachedServers("reality", prefs).isEmpty());
  EXPECT_TRUE(Bootstrap::updateBases(prefs).isEmpty());
  prefs.remove(Bootstrap::kManifestKey);
  EXPECT_TRUE(Bootstrap::cachedServers("reality", prefs).isEmpty());
}

// Runs refresh() over real HTTP against one fake service shared by the whole suite. The service's
// state therefore outlives a test and is reset in SetUp(), while the preferences, the clock value
// and the collected lines belong to the single test object.
class BootstrapRefresh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new FakeService(FakeService::Options{.doh = true}); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake->ok()) << fake->failure().toStdString();
    // The shared session must accept the fake's certificate authority before the first request;
    // TearDown() withdraws it so that it does not carry over into other tests.
    setExtraTrustAnchors({fake->ca()});
    fake->control("reset", {});
    // Gives each name an empty record list and both mirrors a null body, so a case finds only the
    // answers it sets up itself.
    for (const char* n : {"boot.test", "alt.test", "extra.test"})
      fake->control("dns", {{"name", n}, {"TXT", QJsonArray()}});
    for (int m : {1, 2}) fake->control("mirror", {{"mirror", m}, {"body", QJsonValue::Null}});
  }
  void TearDown() override { setExtraTrustAnchors({}); }

  QUrl at(const QUrl& base, const QString& path) const {
    QUrl u = base;
    u.setPath(path);
    return u;
  }
  // Also the expected source label, since refresh() names a mirror by its full URL.
  QString mirror(int n) const {
    return at(fake->api(), QStringLiteral("/mirror/%1/manifest.txt").arg(n)).toString();
  }
  // Starts from defaultEnv() and keeps its HTTP function and public key, so the fake has to sign
  // with the key that matches the build setting. The two callbacks capture this, so the Env must
  // not be used after the fixture is gone.
  Bootstrap::Env env() {
    Bootstrap::Env e = Bootstrap::defaultEnv();
    e.prefs = &prefs;
    e.names = {"boot.test", "alt.test"};
    const QUrl cf = fake->doh(), google = at(fake->doh(), "/resolve");
    // Four labels over two paths. The first resolver asks at the plain DoH URL and the second at
    // "/resolve", which lets a case spoil one and leave the other working.
    e.resolvers = {
        {"Cloudflare IP", cf}, {"Google IP", google}, {"Cloudflare", cf}, {"Google", google}};
    e.mirrors = {QUrl(mirror(1)), QUrl(mirror(2))};
    e.nowSecs = [this] { return now; };
    e.print = [this](const QString& l) { lines.append(l); };
    return e;
  }
  // Valid for an hour from the fixture's fixed now. The second server has no "t" and so serves any
  // transport.
  QJsonObject manifest(qint64 g) const {
    return {{"v", 1},
            {"g", g},
            {"iat", now},
            {"exp", now + 3600},
            {"s", QJsonArray{QJsonObject{{"a", "198.51.100.1:8446"}, {"t", "reality"}},
                             QJsonObject{{"a", "198.51.100.2:8446"}}}},
            {"u", QJsonArray{"https://updates.test/"}}};
  }
  // With neither "payload" nor "manifest" in the spec, the envelope carries manifest(5), the
  // generation most cases expect to find stored.
  QString envelope(QJsonObject spec) {
    if (!spec.contains("payload") && !spec.contains("manifest")) spec["manifest"] = manifest(5);
    return fake->control("envelope", spec).toObject().value("envelope").toString();
  }
  static QString quoted(const QString& text) {
    QString s = text;
    // Backslashes have to be doubled first. In the other order, the backslash put before each
    // quote would be doubled as well and unquoteTXT() would read the quote as the end of the
    // string.
    s.replace("\\", "\\\\").replace("\"", "\\\"");
    return "\"" + s + "\"";
  }
  // The next answer of the first resolver holds these TXT records (already quoted).
  void firstAnswer(const QStringList& records) {
    QJsonArray answers;
    for (const QString& r : records)
      answers.append(QJsonObject{{"name", "boot.test."}, {"type", 16}, {"data", r}});
    // Limited to one use and to the first resolver's path, so the answer spoils a single lookup.
    fake->fault({{"path", "/dns-query"},
                 {"status", 200},
                 {"times", 1},
                 {"content_type", "application/dns-json"},
                 {"body", QJsonObject{{"Status", 0}, {"Answer", answers}}}});
  }
  void record(const QString& name, const QString& text) {
    fake->control("dns", {{"name", name}, {"TXT", QJsonArray{text}}});
  }
  // Both paths have to fail, because the four resolvers of env() share them; refresh() then goes
  // on to the mirrors.
  void dohDown() {
    for (const char* p : {"/dns-query", "/resolve"})
      fake->fault({{"path", p}, {"status", 500}, {"times", -1}});
  }

  static inline FakeService* fake = nullptr;
  TempHome home;
  // Takes its path from home, so home must stay declared above it: members are built in
  // declaration order and destroyed in reverse.
  Preferences prefs{home.file("prefs.json")};
  // Fixed once per test, so a manifest's exp can be set exactly at the limit without a race
  // against the real clock.
  qint64 now = QDateTime::currentSecsSinceEpoch();
  QStringList lines;
};

// Each case prepares the service, runs one refresh and compares the printed lines exactly and in
// order, which also shows which sources were asked and where the search stopped. The stored
// generation is checked separately, as a refused manifest must leave no trace there.
TEST_F(BootstrapRefresh, SourcesAndRefusalsTable) {
  const QString viaCF = "boot.test via Cloudflare IP", viaGoogle = "boot.test via Google IP";
  const QString fetchedGoogle = "bootstrap: fetched generation 5, 2 server(s), via " + viaGoogle;
  struct Case {
    const char* name;
    std::function<void()> setup;
    QStringList want;
    qint64 generation;  // stored afterwards
  };
  const Case cases[] = {
      {"good record, split into strings",
       [&] { record("boot.test", envelope({})); },
       {"bootstrap: fetched generation 5, 2 server(s), via " + viaCF},
       5},
      {"standard Base64 with fill",
       [&] {
         record("boot.test", envelope({{"alphabet", "std"}, {"pad", true}}));
       },
       {"bootstrap: fetched generation 5, 2 server(s), via " + viaCF},
       5},
      {"wrong kid",
       [&] {
         // The pattern of the refusal cases: the first resolver gives the faulty envelope once,
         // the second finds the good record. Two lines are expected, the refusal and then the
         // fetch through the second resolver.
         firstAnswer({quoted(envelope({{"kid", "boot-2025-01"}}))});
         record("boot.test", envelope({}));
       },
       {"bootstrap: " + viaCF + ": signature rejected", fetchedGoogle},
       5},
      {"bad signature",
       [&] {
         firstAnswer({quoted(envelope({{"corrupt", true}}))});
         record("boot.test", envelope({}));
       },
       {"bootstrap: " + viaCF + ": signature rejected", fetchedGoogle},
       5},
      {"white space inside the payload",
       [&] {
         QJsonObject e = QJsonDocument::fromJson(envelope({}).toUtf8()).object();
         // The JSON around the payload stays valid and only the Base64 is broken, so the refusal
         // comes from decodeBase64() while the signature text is untouched.
         e["payload"] = e["payload"].toString().insert(8, " ");
         firstAnswer({quoted(QJsonDocument(e).toJson(QJsonDocument::Compact))});
         record("boot.test", envelope({}));
       },
       {"bootstrap: " + viaCF + ": signature rejected", fetchedGoogle},
       5},
      {"first TXT record not the envelope",
       [&] {
         // The second record is a good envelope, yet the lookup is refused, because fetchTXT()
         // returns the first TXT record and looks no further.
         firstAnswer({quoted("v=spf1 -all"), quoted(envelope({}))});
         record("boot.test", envelope({}));
       },
       {"bootstrap: " + viaCF + ": signature rejected", fetchedGoogle},
       5},
      {"expired",
       [&] {
         QJsonObject m = manifest(7);
         // Exactly the limit: now >= exp already refuses it. Generation 7 differs from the good
         // record's 5, so a wrongly stored manifest would show in the generation check.
         m["exp"] = now;
         firstAnswer({quoted(envelope({{"manifest", m}}))});
         record("boot.test", envelope({}));
       },
       {"bootstrap: " + viaCF + ": manifest expired", fetchedGoogle},
       5},
      {"signed payload that is no manifest",
       [&] {
         QJsonObject m = manifest(7);
         // Signed properly but without a required key, so it passes the signature check and fails
         // in Manifest::decode().
         m.remove("exp");
         firstAnswer({quoted(envelope({{"manifest", m}}))});
         record("boot.test", envelope({}));
       },
       {"bootstrap: " + viaCF + ": bad manifest", fetchedGoogle},
       5},
      {"fractional generation",
       [&] {
         // The payload is given as raw text to keep 7.5 as written. Its exp lies far ahead, so the
         // fraction in "g" is the one reason to refuse it.
         firstAnswer({quoted(
             envelope({{"payload", R"({"v":1,"g":7.5,"iat":1,"exp":9999999999,"s":[]})"}}))});
         record("boot.test", envelope({}));
       },
       {"bootstrap: " + viaCF + ": bad manifest", fetchedGoogle},
       5},
      {"lower generation ends the refresh",
       [&] {
         // 5 is not above 9, so accept() stores nothing but still returns true: an older valid
         // manifest ends the search as a newer one would.
         prefs.setValue(Bootstrap::kGenerationKey, 9);
         record("boot.test", envelope({}));
         dohDown();  // never reached: the answer above ends it
         fake->control("reset", {});
       },
       {"bootstrap: generation 5 already current (" + viaCF + ")"},
       9},
      {"DoH failing: the first mirror, its prefix dropped",
       [&] {
         dohDown();
         // Shows that the marker line is removed from a mirror's body, since the JSON would not
         // parse with it in front.
         fake->control("mirror", {{"mirror", 1}, {"body", "bootstrap/1\n" + envelope({})}});
       },
       {"bootstrap: fetched generation 5, 2 server(s), via " + mirror(1)},
       5},
      {"DoH failing, first mirror rejected, second answers 404",
       [&] {
         dohDown();
         // The second mirror keeps the null body from SetUp(). Its failure replaces the note about
         // the first, so the closing line mentions the second alone, while the rejection was
         // printed earlier by accept().
         fake->control("mirror", {{"mirror", 1}, {"body", envelope({{"corrupt", true}})}});
       },
       {"bootstrap: " + mirror(1) + ": signature rejected",
        "bootstrap: no manifest (" + mirror(2) +
            ": The operation couldn’t be completed. (NorvaneTunnel.BootstrapError error 0.))"},
       0},
      {"a name from the stored manifest",
       [&] {
         // Trimmed, "extra.test" comes after the two default names, and the repeated "boot.test"
         // is not asked twice. The defaults have no records here, so the third name supplies the
         // manifest.
         prefs.setValue(Bootstrap::kManifestKey, R"({"d":[" extra.test ","boot.test"]})");
         record("extra.test", envelope({}));
       },
       {"bootstrap: fetched generation 5, 2 server(s), via extra.test via Cloudflare IP"},
       5},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The framework calls SetUp() once per test, not per case, so it is called again here to reset
    // the service. The preferences and lines also last through the loop and are cleared by hand
    // below.
    SetUp();
    prefs.remove(Bootstrap::kGenerationKey);
    prefs.remove(Bootstrap::kManifestKey);
    lines.clear();
    tc.setup();
    // Runs the Qt event loop until the coroutine has finished, so the checks below see its final
    // state.
    QCoro::waitFor(Bootstrap::refresh(env()));
    EXPECT_EQ(lines, tc.want);
    // A missing key reads as 0, which is what the case without an accepted manifest expects.
    EXPECT_EQ(prefs.value(Bootstrap::kGenerationKey).toInteger(), tc.generation);
  }
}

TEST_F(BootstrapRefresh, AcceptedManifestIsStoredAndRead) {
  record("boot.test", envelope({}));
  QCoro::waitFor(Bootstrap::refresh(env()));
  EXPECT_EQ(prefs.string(Bootstrap::kSourceKey), "boot.test via Cloudflare IP");
  EXPECT_TRUE(prefs.string(Bootstrap::kFetchedAtKey));
  EXPECT_EQ(Bootstrap::cachedServers("reality", prefs),
            (QStringList{"198.51.100.1:8446", "198.51.100.2:8446"}));
  // The "reality" server is filtered out and the one without a transport remains.
  EXPECT_EQ(Bootstrap::cachedServers("ws", prefs), QStringList{"198.51.100.2:8446"});
  EXPECT_EQ(Bootstrap::updateBases(prefs), QStringList{"https://updates.test"});
  // Generation 0 with nothing stored is "already current" and stores nothing.
  TempHome other;
  // Separate, empty preferences, because the first half of the test has already stored generation
  // 5 in the fixture's own.
  Preferences fresh(other.file("p.json"));
  Bootstrap::Env e = env();
  e.prefs = &fresh;
  EXPECT_TRUE(Bootstrap::accept(e, envelope({{"manifest", manifest(0)}}), "src", 0));
  EXPECT_EQ(lines.last(), "bootstrap: generation 0 already current (src)");
  EXPECT_FALSE(fresh.string(Bootstrap::kManifestKey));
  // The mirror prefix inside a TXT record is not removed.
  EXPECT_FALSE(Bootstrap::accept(e, "bootstrap/1\n" + envelope({}), "src", 0));
}

}  // namespace
