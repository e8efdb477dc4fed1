/*
 * Checks what a TunnelManager makes of a TunnelConfig before any client runs: the argument list,
 * the secret environment and the credential files handed over beside them. The launch tests change
 * a plain configuration and pass it straight to buildArgs, so nothing is connected. Where a
 * support folder is at hand, that call also writes the files as a side effect, which the file
 * tests then inspect and clear away. The remaining tests cover the smaller decisions around a
 * launch: whether TLS is implied, which utun is free, the device address and the pick-up of a
 * renewed token.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "app/tunnel/TunnelHarness.h"

namespace {

// Expected only under NV_KEY. The argument lists are compared whole, so a key that leaked onto the
// command line would fail every case.
const QString kKey = QString(64, 'b');

// TLS is off and the address has neither https nor port 443, so -tls can appear only where a case
// changes one of these. The empty report and discovery addresses keep their flags out of the
// shared lists below.
TunnelConfig base() {
  TunnelConfig c;
  c.server = "vpn.example:8446";
  c.mode = "socks";
  c.transport = "tcp";
  c.obfs = "none";
  c.socksAddr = "127.0.0.1:1080";
  c.keyHex = kKey;
  c.token = "tok";
  c.tlsEnabled = false;
  c.keyFirst = true;
  c.reportURL = "";
  c.discoveryURL = "";
  return c;
}

// The argument list and the secret environment for the combinations of mode, transport,
// credentials and switches; "$S/" stands for the support folder.
TEST(TunnelArgs, ArgumentListAndSecretEnvironment) {
  struct Case {
    const char* name;
    // Applied to a fresh base() for each case, so no change carries over to the next.
    std::function<void(TunnelConfig&)> change;
    QStringList args;
    QMap<QString, QString> env;
  };
  const QString auth = "https://vpn.example:8445";
  // The order matters: the reality case takes the first seven entries, up to and including
  // "-transport", and supplies its own value after them.
  const QStringList head = {
      "-mode", "socks", "-server", "vpn.example:8446", "-socks", "127.0.0.1:1080", "-transport",
      "tcp",   "-obfs", "none"};
  const QStringList tail = {"-token-out",  "$S/token.new", "-key-first",   "-block-trackers",
                            "-stats-addr", "127.0.0.1:0",  "-app-version", "1.2.3"};
  const Case cases[] = {
      {"socks, tcp, token",
       [](TunnelConfig&) {},
       head +
           QStringList{"-token-in", "$S/token.current", "-identity-key", "$S/identity.key",
                       "-auth-url", auth} +
           tail,
       {{"NV_KEY", kKey}}},
      {"device key wins over the token",
       [](TunnelConfig& c) { c.deviceKeyHex = "dk"; },
       head + QStringList{"-device-key", "$S/device.key", "-auth-url", auth} + tail,
       {{"NV_KEY", kKey}}},
      {"tun mode takes a free utun",
       [](TunnelConfig& c) { c.mode = "tun"; },
       QStringList{"-mode", "tun", "-server", "vpn.example:8446", "-socks", "127.0.0.1:1080",
                   "-transport", "tcp", "-obfs", "none", "-tun-dev", "utun51", "-token-in",
                   "$S/token.current", "-identity-key", "$S/identity.key", "-auth-url", auth} +
           tail,
       {{"NV_KEY", kKey}}},
      {"ws with networks, tls by https and every switch",
       [](TunnelConfig& c) {
         // The blanks must be gone from the -server value. tlsEnabled stays false here, so the
         // expected -tls has to come from the address itself.
         c.server = "  https://vpn.example:443 ";
         c.transport = "ws";
         // An empty path is sent as the default "/vpn".
         c.wsPath = "";
         // With neither token nor device key, -token-in disappears, while -identity-key and
         // -token-out stay.
         c.token = "";
         c.networkId = "home";
         // "home" is already the main network, so only "lab" is left for -extra-networks.
         c.extraNetworkIdsJSON = "[\"home\",\"lab\"]";
         // The kind is found through the entry whose id equals networkId, which gives
         // "-network-kind mesh".
         c.networksJSON = "[{\"id\":\"home\",\"name\":\"Home\",\"kind\":\"mesh\"}]";
         c.tlsSkipVerify = true;
         c.coordURL = "https://coord.example";
         c.allowManagedRoutes = true;
         c.keyFirst = false;
         c.keySession = false;
         c.killSwitch = true;
         c.rotateConns = true;
         c.blockTrackers = false;
         // A URL is cut down to its host and the repeated name is dropped: three entries become
         // "a.example,b.example".
         c.bypassDomains = QStringList{"a.example", "https://b.example/x", "a.example"};
         c.discoveryURL = " https://disc.example ";
         c.reportURL = "https://rep.example";
       },
       QStringList{"-mode",
                   "socks",
                   "-server",
                   "https://vpn.example:443",
                   "-socks",
                   "127.0.0.1:1080",
                   "-transport",
                   "ws",
                   "-obfs",
                   "none",
                   "-identity-key",
                   "$S/identity.key",
                   "-auth-url",
                   "https://vpn.example:8445",
                   "-network-id",
                   "home",
                   "-extra-networks",
                   "lab",
                   "-network-kind",
                   "mesh",
                   "-ws-path",
                   "/vpn",
                   "-tls",
                   "-tls-skip-verify",
                   "-coord-url",
                   "https://coord.example",
                   "-allow-managed-routes",
                   "-token-out",
                   "$S/token.new",
                   "-kill-switch",
                   "-rotate-conns",
                   "-bypass-domains",
                   "a.example,b.example",
                   "-stats-addr",
                   "127.0.0.1:0",
                   "-discovery-url",
                   "https://disc.example",
                   "-report-url",
                   "https://rep.example",
                   "-app-version",
                   "1.2.3"},
       {{"NV_KEY", kKey}}},
      {"reality without a fingerprint: three pairs",
       [](TunnelConfig& c) {
         c.transport = "reality";
         c.realityPublicKey = "pk";
         // An empty short ID is still passed, as an empty argument, whereas the empty fingerprint
         // below loses its flag altogether. That leaves three pairs.
         c.realityShortID = "";
         c.realityServerName = "site.example";
         c.realityFingerprint = "";
         c.tlsEnabled = true;
       },
       head.mid(0, 7) +
           QStringList{"reality", "-obfs", "none", "-token-in", "$S/token.current", "-identity-key",
                       "$S/identity.key", "-auth-url", auth, "-reality-public-key", "pk",
                       "-reality-short-id", "", "-reality-server-name", "site.example", "-tls"} +
           tail,
       {{"NV_KEY", kKey}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelHarness h;
    // utun50 is taken, so the tun case must get utun51; the other cases have no -tun-dev at all.
    h.runner.On("/sbin/ifconfig -l", "lo0 en0 utun50 utun7\n");
    TunnelManager& m = h.make();
    TunnelConfig cfg = base();
    c.change(cfg);
    auto launch = m.buildArgs(cfg);
    QStringList expected = c.args;
    // The support folder is known only once the harness exists, so the placeholder is filled in
    // here.
    for (QString& a : expected) a.replace("$S/", h.support() + "/");
    EXPECT_EQ(launch.args, expected);
    // The whole map is compared: a token that went into its file must not be in the environment as
    // well.
    EXPECT_EQ(launch.env, c.env);
  }
}

// The port has to be exactly 443: 44393 and 4430 do not count, nor does a 443 inside an IPv6
// address, as in [2001:db8::443], where it is the last group and not a port.
TEST(TunnelArgs, ServerImpliesTLSOnlyForHttpsOrPort443) {
  struct Case {
    const char* server;
    bool tls;
  } cases[] = {
      {"vpn.example:443", true},
      {"VPN.EXAMPLE:443", true},
      {"  vpn.example:443 ", true},
      {"https://vpn.example", true},
      {"HTTPS://vpn.example:8446", true},
      {"[2001:db8::1]:443", true},
      {"vpn.example:443/", true},
      {"vpn.example:8446", false},
      {"127.0.0.1:44393", false},
      {"vpn.example:4430", false},
      {"[2001:443::1]:8446", false},
      {"[2001:db8::443]", false},
      {"vpn.example", false},
      {"http://vpn.example:8443", false},
      {" https://vpn.example", false},  // the untrimmed text does not begin with https://
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TunnelManager::serverImpliesTLS(c.server), c.tls) << c.server;
  }
}

// A token that cannot be written to its file travels in the environment, never on the command
// line; without a support folder no file flag appears at all.
TEST(TunnelArgs, UnwritableFilesFallBackToTheEnvironment) {
  TunnelHarness h;
  TunnelManager& m = h.make([](TunnelManager::Deps& d) {
    // No support folder means no place for any of the files.
    d.supportDir = []() -> std::optional<QString> { return std::nullopt; };
  });
  TunnelConfig cfg = base();
  // A device key would normally win over the token. Without a file for it the launch has to fall
  // back to the token, which has no file either and so ends up in NV_TOKEN.
  cfg.deviceKeyHex = "dk";
  auto launch = m.buildArgs(cfg);
  for (const char* flag : {"-device-key", "-token-in", "-identity-key", "-token-out"})
    EXPECT_FALSE(launch.args.contains(flag)) << flag;
  // Matches a whole argument, so this looks for the bare token as an entry of its own.
  EXPECT_FALSE(launch.args.contains("tok"));
  EXPECT_EQ(launch.env.value("NV_TOKEN"), "tok");
  EXPECT_TRUE(
      m.logLines().contains("✗ could not write device key file — falling back to token auth"));
}

TEST(TunnelArgs, HandOverFilesAreWrittenWholeWithMode0600) {
  TunnelHarness h;
  TunnelManager& m = h.make();
  TunnelConfig cfg = base();
  m.buildArgs(cfg);
  const QString tokenFile = QDir(h.support()).filePath("token.current");
  EXPECT_EQ(readAll(tokenFile), "tok");
  EXPECT_EQ(fileMode(tokenFile), 0600);
  // From here the device key wins, so the next call writes device.key.
  cfg.deviceKeyHex = QString(128, 'c');
  m.buildArgs(cfg);
  const QString keyFile = QDir(h.support()).filePath("device.key");
  EXPECT_EQ(readAll(keyFile), QByteArray(128, 'c'));
  EXPECT_EQ(fileMode(keyFile), 0600);
  m.removeHandOverFiles();
  EXPECT_FALSE(QFile::exists(tokenFile));
  EXPECT_FALSE(QFile::exists(keyFile));

  // Signing out (the stored credentials emptied) takes the files too.
  m.buildArgs(cfg);
  // The call above wrote device.key. Without the key this one writes token.current and leaves
  // device.key alone, so both files exist for the sign-out steps.
  cfg.deviceKeyHex.clear();
  m.buildArgs(cfg);
  ASSERT_TRUE(QFile::exists(tokenFile) && QFile::exists(keyFile));
  // Now the stored configuration changes, not the local copy. Each file goes only when its own
  // credential is emptied: the token is still set here, so its file stays until the next step.
  h.configure([](TunnelConfig& c) {
    c.token = "kept";
    c.deviceKeyHex = "";
  });
  EXPECT_TRUE(QFile::exists(tokenFile));
  EXPECT_FALSE(QFile::exists(keyFile));
  h.configure([](TunnelConfig& c) { c.token = ""; });
  EXPECT_FALSE(QFile::exists(tokenFile));
}

TEST(TunnelArgs, FreeUTun) {
  struct Case {
    std::string output;
    QString expected;
  };
  std::string all;
  // Takes every number from 50 to 99, so that the search finds none free.
  for (int n = 50; n <= 99; ++n) all += "utun" + std::to_string(n) + " ";
  // Numbers outside 50 to 99 do not affect the choice: with utun3 and utun100 in use the answer is
  // still utun50. With the whole range taken it is utun77.
  const Case cases[] = {
      {"lo0 en0 utun50\n", "utun51"},
      {"lo0 utun3 utun100", "utun50"},
      {"", "utun50"},
      {all, "utun77"},
  };
  for (const Case& c : cases) {
    TunnelHarness h;
    h.runner.On("/sbin/ifconfig -l", c.output);
    EXPECT_EQ(h.make().findFreeUTun(), c.expected) << c.output;
  }
}

TEST(TunnelArgs, DeviceAddressAndRenewedTokens) {
  // The address is the first 10 hex digits of SHA-256 over the public half.
  const QString key = QString(64, '0') + QString(64, '1');
  auto addr = TunnelManager::deviceAddress(key);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(*addr, TunnelManager::deviceAddress("  " + key.toUpper() + "\n"));
  EXPECT_EQ(addr->size(), 10);
  // Only exactly 128 hex digits are accepted: 127, 129 and a non-hex ending all give no address.
  EXPECT_EQ(TunnelManager::deviceAddress(key.left(127)), std::nullopt);
  EXPECT_EQ(TunnelManager::deviceAddress(key + "0"), std::nullopt);
  EXPECT_EQ(TunnelManager::deviceAddress(key.left(126) + "zz"), std::nullopt);
  // Another first half gives the same address, so only the second half, the public one, counts.
  EXPECT_EQ(TunnelManager::deviceAddress(QString(64, '7') + QString(64, '1')), addr);

  TempHome home;
  const QString f = home.file("token.new");
  // A file with nothing but white space holds no token and is left in place.
  writeFileForTest(f, " \n\t");
  EXPECT_EQ(TunnelManager::takeRenewedToken(f), std::nullopt);
  EXPECT_TRUE(QFile::exists(f));
  writeFileForTest(f, "tok-2\n");
  // Taking a token trims it and deletes the file, so a second take finds nothing.
  EXPECT_EQ(TunnelManager::takeRenewedToken(f), "tok-2");
  EXPECT_FALSE(QFile::exists(f));
  EXPECT_EQ(TunnelManager::takeRenewedToken(f), std::nullopt);
  EXPECT_EQ(TunnelManager::takeRenewedToken(""), std::nullopt);
}

}  // namespace
