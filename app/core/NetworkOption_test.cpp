/*
 * Pins down how network options compare, hash and convert to and from JSON, including when kind is
 * absent.
 */
#include "app/core/NetworkOption.h"

#include <gtest/gtest.h>

#include <QSet>

#include "app/testing/QtPrinters.h"

namespace {

TEST(NetworkOption, EqualityAndHashCoverAllThreeFields) {
  NetworkOption a("1", "One"), b("1", "One", QString("")), c("1", "One", QString(""));
  EXPECT_NE(a, b);  // absent kind differs from empty kind
  EXPECT_EQ(b, c);
  EXPECT_EQ(qHash(b), qHash(c));
  // b and c collapse into one entry while a stays apart.
  QSet<NetworkOption> set{a, b, c};
  EXPECT_EQ(set.size(), 2);
}

TEST(NetworkOption, JsonForms) {
  // QJsonObject keeps its keys sorted, so kind is written before name.
  EXPECT_EQ(NetworkOption::listToJson({{"1", "One"}, {"2", "Two", QString("mesh")}}),
            R"([{"id":"1","name":"One"},{"id":"2","kind":"mesh","name":"Two"}])");
  auto list = NetworkOption::listFromJson(R"([{"id":"1","name":"One","x":1}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0), NetworkOption("1", "One"));
  // In turn: a numeric id, a missing name, an object instead of an array, cut-off text.
  for (QByteArray bad : {QByteArray(R"([{"id":1,"name":"x"}])"), QByteArray(R"([{"id":"1"}])"),
                         QByteArray(R"({"id":"1","name":"x"})"), QByteArray("[")}) {
    EXPECT_FALSE(NetworkOption::listFromJson(bad)) << bad.constData();
  }
}

}  // namespace
