/*
 * Builds one TunnelConfig from literals, field by field, and reads nothing from disk or
 * environment, so each call gives an equal record.
 */
#include "app/testing/SampleConfig.h"

TunnelConfig fullySetConfig() {
  TunnelConfig c;
  c.server = "s.example:9000";
  c.keyHex = QString(64, 'a');
  c.token = "tok";
  c.lastEmail = "a@b.c";
  c.deviceKeyHex = QString(128, 'b');
  c.authProxyPort = "";
  c.networkId = "n1";
  c.extraNetworkIdsJSON = R"(["n2"])";
  c.networksJSON = R"([{"id":"n1","name":"One"}])";
  c.transport = "";
  c.wsPath = "/ws";
  c.obfs = "noise";
  c.obfsManual = true;
  c.realityPublicKey = "pk";
  c.realityShortID = "ab";
  c.realityServerName = "sn.example";
  c.realityFingerprint = "safari";
  c.tlsEnabled = false;
  c.tlsSkipVerify = true;
  c.socksAddr = "127.0.0.1:1";
  c.mode = "socks";
  c.coordURL = "https://coord";
  c.allowManagedRoutes = c.killSwitch = c.rotateConns = true;
  c.keyFirst = false;
  c.keySession = true;
  c.keyFirstMigrated = true;
  c.blockTrackers = false;
  // Assigned as an explicit empty list, so a field that tells "no domains" from "never set" holds
  // the former.
  c.bypassDomains = QStringList{};
  // The profile named "empty" has no domains; its key must survive a round trip all the same.
  c.bypassProfiles = TunnelConfig::ProfileMap{{"p", {"a.com", "b.com"}}, {"empty", {}}};
  c.activeBypassProfile = "";
  // This is 2^53 + 1, the first whole number a double cannot hold: a reader or writer that goes
  // through double turns it into 9007199254740992.
  c.bypassProfileTimes = TunnelConfig::TimeMap{{"p", 9007199254740993LL}};
  c.bypassProfileDeleted = TunnelConfig::TimeMap{};
  c.bypassBaseLists = QList<BypassBaseList>{{"RU", "Base", {"x.ru"}, QStringList{"app"}}};
  c.bypassCountry = "RU";
  c.bypassOfferDismissed = TunnelConfig::TimeMap{{"RU", -1}};
  c.bypassAdviceAgreed = true;
  c.bypassCanEditBase = false;
  c.bypassSuggested = QMap<QString, TunnelConfig::ProfileMap>{{"RU", {{"v", {"y.ru"}}}}};
  c.bypassCheckAgreed = false;
  c.discoveryURL = "https://d/v1/servers";
  c.reportURL = "https://r";
  c.isAdmin = true;
  c.fleetConsoleURL = "https://f";

  return c;
}
