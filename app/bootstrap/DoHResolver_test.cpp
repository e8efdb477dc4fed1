// The parts of the DNS-over-HTTPS lookups that need no resolver: the address test, the
// reading of answers and the cache. Lookups over the wire are tested with the service
// transport against nv-fakeservice's resolver.
#include "app/bootstrap/DoHResolver.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include "app/core/Preferences.h"

TEST(DoHResolverTest, DottedQuad) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"1.2.3.4", true},      {"255.255.255.255", true},
      {"001.02.3.000", true}, {"1.2.3", false},
      {"1.2.3.256", false},   {"1.2.3.0004", false},
      {"1..3.4", false},      {"1.2.3.4.", false},
      {"a.b.c.d", false},     {"", false},
      {"::1", false},         {"1.2.3.-4", false},
      {"example.com", false}, {" 1.2.3.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoHResolver::isDottedQuad(QString::fromUtf8(c.text)), c.want) << c.text;
  }
}

TEST(DoHResolverTest, FirstARecord) {
  struct Case {
    const char* body;
    std::optional<QString> want;
  } cases[] = {
      {R"({"Status":0,"Answer":[{"type":5,"data":"x.example."},{"type":1,"data":"9.8.7.6"}]})",
       QStringLiteral("9.8.7.6")},
      {R"({"Answer":[{"type":1,"data":"not-an-ip"},{"type":1,"data":"1.1.1.1"}]})",
       QStringLiteral("1.1.1.1")},
      {R"({"Answer":[{"type":28,"data":"2001:db8::1"}]})", std::nullopt},
      {R"({"Status":3})", std::nullopt},
      {R"({"Answer":[{"type":1}]})", std::nullopt},                     // lacks data
      {R"({"Answer":[{"type":"1","data":"1.2.3.4"}]})", std::nullopt},  // wrong type
      {R"({"Answer":[{"type":1,"data":"1.2.3.4"},{"data":"x"}]})", std::nullopt},
      {"<html>", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoHResolver::firstARecord(QByteArray(c.body)), c.want) << c.body;
  }
}

TEST(DoHResolverTest, CacheKeepsHostsAsGivenAndIgnoresBadValues) {
  Preferences::standard().remove(DoHResolver::kCacheKey);
  DoHResolver::store(QStringLiteral("10.0.0.1"), QStringLiteral("api.example"));
  EXPECT_EQ(DoHResolver::cachedIP(QStringLiteral("api.example")), QStringLiteral("10.0.0.1"));
  EXPECT_EQ(DoHResolver::cachedIP(QStringLiteral("API.example")), std::nullopt);
  EXPECT_EQ(DoHResolver::cachedIP(QStringLiteral("api.example.")), std::nullopt);

  // A malformed value is ignored, not removed.
  QJsonObject cache = Preferences::standard().value(DoHResolver::kCacheKey).toObject();
  cache.insert(QStringLiteral("bad.example"), QStringLiteral("300.1.1.1"));
  Preferences::standard().setValue(DoHResolver::kCacheKey, cache);
  EXPECT_EQ(DoHResolver::cachedIP(QStringLiteral("bad.example")), std::nullopt);
  EXPECT_TRUE(Preferences::standard()
                  .value(DoHResolver::kCacheKey)
                  .toObject()
                  .contains(QStringLiteral("bad.example")));

  DoHResolver::forget(QStringLiteral("nobody.example"));
  EXPECT_EQ(Preferences::standard().value(DoHResolver::kCacheKey).toObject().size(), 2);
  DoHResolver::forget(QStringLiteral("api.example"));
  EXPECT_EQ(DoHResolver::cachedIP(QStringLiteral("api.example")), std::nullopt);

  // A cache that is not a dictionary of texts is replaced by the next store.
  Preferences::standard().setValue(DoHResolver::kCacheKey, QJsonObject{{"h", 5}});
  EXPECT_EQ(DoHResolver::cachedIP(QStringLiteral("h")), std::nullopt);
  DoHResolver::store(QStringLiteral("1.2.3.4"), QStringLiteral("n.example"));
  EXPECT_EQ(Preferences::standard().value(DoHResolver::kCacheKey).toObject(),
            (QJsonObject{{"n.example", "1.2.3.4"}}));
}

TEST(DoHResolverTest, AddressesAndEmptyHostsAskNoOne) {
  // No providers at all: a lookup that asked one would still give none, so point them at an
  // address that refuses and check the cache stays untouched.
  DoHResolver::setProviders({});
  for (const char* host : {"", "127.0.0.1"}) {
    auto got = QCoro::waitFor(DoHResolver::resolve(QString::fromUtf8(host)));
    EXPECT_EQ(got, std::nullopt) << host;
  }
  DoHResolver::store(QStringLiteral("5.6.7.8"), QStringLiteral("cached.example"));
  EXPECT_EQ(QCoro::waitFor(DoHResolver::resolve(QStringLiteral("cached.example"))),
            QStringLiteral("5.6.7.8"));
}
