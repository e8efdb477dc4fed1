/*
 * Checks how the private networks in a TunnelConfig are read, joined, left and listed. Each test
 * builds a record from raw JSON text, so malformed and repeated input can be planted as it might
 * be stored. The methods then change the record in sequence, and later steps in a test build on
 * the state left by earlier ones. Results are read back through the accessors or, where the exact
 * form matters, from the JSON text.
 */
#include <gtest/gtest.h>

#include "app/core/TunnelConfig.h"
#include "app/testing/QtPrinters.h"

namespace {

TunnelConfig withNetworks(const QString& networksJSON, const QString& primary,
                          const QString& extrasJSON) {
  TunnelConfig c;
  c.networksJSON = networksJSON;
  c.networkId = primary;
  c.extraNetworkIdsJSON = extrasJSON;
  return c;
}

// Reduces a list to its ids, so that order and membership can be compared without names and kinds.
QStringList ids(const QList<NetworkOption>& list) {
  QStringList out;
  for (const auto& n : list) out << n.id;
  return out;
}

TEST(TunnelConfigNetworks, RememberJoinedNetwork) {
  TunnelConfig c = withNetworks("[]", "A", "[]");
  TunnelConfig before = c;
  c.rememberJoinedNetwork("", "x", "mesh");
  // Comparing the JSON of both records shows that an empty id changes no stored field at all.
  EXPECT_EQ(c.toJson(), before.toJson());

  c.rememberJoinedNetwork("B", "", "");
  EXPECT_EQ(c.networkId, "B");
  EXPECT_EQ(c.extraNetworkIds(), (QStringList{"A", "B"}));
  // B is among the extras but is also the primary, so only A reaches the flag.
  EXPECT_EQ(c.extraNetworksFlag(), "A");
  EXPECT_EQ(c.networks(), (QList<NetworkOption>{{"B", "B"}}));

  c.rememberJoinedNetwork("B", "Bee", "l2");
  c.rememberJoinedNetwork("B", "", "");  // keeps the stored name and kind
  EXPECT_EQ(c.networks(), (QList<NetworkOption>{{"B", "Bee", QString("l2")}}));
}

TEST(TunnelConfigNetworks, InvalidNetworksJsonReadsEmptyAndIsReplaced) {
  TunnelConfig c = withNetworks("{oops", "", "not json");
  EXPECT_TRUE(c.networks().isEmpty());
  EXPECT_TRUE(c.extraNetworkIds().isEmpty());
  // Joining writes both lists anew, which replaces the unreadable text.
  c.rememberJoinedNetwork("N", "Net", "exit");
  EXPECT_EQ(c.networksJSON, R"([{"id":"N","kind":"exit","name":"Net"}])");
}

TEST(TunnelConfigNetworks, OneMalformedElementEmptiesTheList) {
  // The second element has no name, and that alone makes the whole list read as empty.
  TunnelConfig c = withNetworks(R"([{"id":"a","name":"A"},{"id":"b"}])", "", "[]");
  EXPECT_TRUE(c.networks().isEmpty());
  // A null kind counts as no kind, while a number in its place, tried below, spoils the list.
  c.networksJSON = R"([{"id":"a","name":"A","kind":null}])";
  ASSERT_EQ(c.networks().size(), 1);
  EXPECT_FALSE(c.networks()[0].kind.has_value());
  c.networksJSON = R"([{"id":"a","name":"A","kind":3}])";
  EXPECT_TRUE(c.networks().isEmpty());
}

TEST(TunnelConfigNetworks, LeaveNetwork) {
  // P is both primary and extra, so leaving it must clear both places; M, the next extra, then
  // becomes primary. The blank extra stays stored, but joinedOverlays skips it.
  TunnelConfig c = withNetworks(R"([{"id":"P","name":"P"}])", "P", R"(["P","M","N"," "])");
  c.leaveNetwork("  P ");
  EXPECT_EQ(c.networkId, "M");
  EXPECT_EQ(c.extraNetworkIds(), (QStringList{"N", " "}));
  EXPECT_EQ(ids(c.joinedOverlays()), (QStringList{"P", "M", "N"}));  // left P is still known
  c.leaveNetwork("   ");
  EXPECT_EQ(c.networkId, "M");
}

TEST(TunnelConfigNetworks, SelectDefaultAndSetExtraEnabled) {
  TunnelConfig c = withNetworks("[]", "", "[]");
  // With no primary there is nothing to move, so the extras stay as they were.
  c.selectDefault();
  EXPECT_EQ(c.extraNetworkIdsJSON, "[]");
  c.networkId = "A";
  c.selectDefault();
  EXPECT_EQ(c.networkId, "");
  EXPECT_EQ(c.extraNetworkIds(), QStringList{"A"});

  c.networkId = "P";
  c.setExtraEnabled("P", true);
  EXPECT_EQ(c.extraNetworkIds(), QStringList{"A"});
  // The id is trimmed before it is compared, so the second call finds X already there and adds no
  // duplicate.
  c.setExtraEnabled(" X ", true);
  c.setExtraEnabled("X", true);
  EXPECT_EQ(c.extraNetworkIds(), (QStringList{"A", "X"}));
  // Switching off must remove both copies of X.
  c.extraNetworkIdsJSON = R"(["X","A","X"])";
  c.setExtraEnabled("X", false);
  EXPECT_EQ(c.extraNetworkIds(), QStringList{"A"});
}

TEST(TunnelConfigNetworks, ExtraNetworksFlagAndKinds) {
  // The extras hold a repeat, the primary and an empty id, all of which the flag must drop. Y
  // keeps no suffix because mesh is not written out.
  TunnelConfig c = withNetworks(
      R"([{"id":"X","name":"X","kind":"l2"},{"id":"Y","name":"Y","kind":"mesh"},
          {"id":"T","name":"T","kind":"tap"},{"id":"P","name":"P","kind":"exit"}])",
      "P", R"(["X","Y","X","P","","T"])");
  EXPECT_EQ(c.extraNetworksFlag(), "X:l2,Y,T:tap");
  EXPECT_EQ(c.primaryKind(), "exit");
  c.networkId = "unknown";
  EXPECT_EQ(c.primaryKind(), "");
}

TEST(TunnelConfigNetworks, JoinedAndInternetCapableOverlays) {
  // The record " M " trims to an id already seen and the blank one to nothing, so neither is
  // listed. Z has no record and takes its id as its name.
  TunnelConfig c = withNetworks(
      R"([{"id":"M","name":"Mesh","kind":"mesh"},{"id":" M ","name":"dup"},
          {"id":"E","name":"Exit","kind":"EXIT"},{"id":" ","name":"blank"},{"id":"N","name":"Plain"}])",
      "M", R"(["Z","N"])");
  QList<NetworkOption> joined = c.joinedOverlays();
  EXPECT_EQ(ids(joined), (QStringList{"M", "E", "N", "Z"}));
  EXPECT_EQ(joined.last(), NetworkOption("Z", "Z"));
  // A mesh network only when it is the primary.
  EXPECT_EQ(ids(c.internetCapableOverlays()), (QStringList{"M", "E", "N", "Z"}));
  // Without a primary, M loses its exception and drops out. E stays because "EXIT" is compared in
  // lower case, N and Z because they have no kind.
  c.networkId = "";
  EXPECT_EQ(ids(c.internetCapableOverlays()), (QStringList{"E", "N", "Z"}));
}

}  // namespace
