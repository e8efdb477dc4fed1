// The client's sign-in driver against the test server's handler, over real tunnel connections
// on loopback TCP.
#include "client/clientapp/account/signin.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "client/auth/exchange.h"
#include "common/devicesign.h"
#include "common/encoding.h"
#include "testing/nv-testserver/signin_server.h"
#include "testing/nv-testserver/test_util.h"

namespace nv::testserver {
namespace {

using clientapp::AuthSettings;
using clientapp::DeviceKeyHolder;
using clientapp::PrivateKey;
using clientapp::TokenHolder;

// Packs both halves of a fresh key pair into one value: the seed from offset 0 and the public key
// from offset 32. A failed generation is reported with EXPECT, because the ASSERT macros only work
// in functions that return void.
PrivateKey NewKey() {
  auto kp = devicesign::GenerateKey();
  EXPECT_TRUE(kp.has_value());
  PrivateKey k{};
  std::copy(kp->seed.begin(), kp->seed.end(), k.begin());
  std::copy(kp->pub.begin(), kp->pub.end(), k.begin() + 32);
  return k;
}

std::string Pub(const PrivateKey& k) { return auth::PubKeyHex(k); }

// Binary mode keeps every byte as stored, so a test sees a stray line end. A file that cannot be
// opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both ends' view of one sign-in. A default Error means success, while the server side starts as a
// failure so that a handler that never reported cannot pass for a good one.
struct Attempt {
  Error client;
  Result<SignInOutcome> server = Error::New("not run");
};

// One sign-in on a fresh connection pair: the server's handler on its own thread, the driver
// here. The client side is closed after the driver returns, as its callers do on failure.
Attempt SignIn(const SignInScript& script, TokenHolder& store, const DeviceKeyHolder& devKey,
               AuthSettings& settings, const std::string& network = "",
               const std::string& obfsName = "none", bool seq = false) {
  ConnPair p = MakePair(obfsName, seq);
  // The handler needs its own thread because each side blocks while it waits for the other's
  // frames. Capturing by reference works since server.get() below waits for the thread before the
  // locals go away.
  auto server = std::async(std::launch::async, [&] {
    auth::FrameConnRef<tunnel::Conn> fc(*p.server);
    auto r = ServeSignIn(fc, script);
    // Closing here, whatever the handler's result, ends a read the driver may still be blocked in;
    // otherwise DoClientAuth could wait for a frame that never comes.
    p.server->Close();
    return r;
  });
  auth::FrameConnRef<tunnel::Conn> fc(*p.client);
  Attempt a;
  a.client = clientapp::DoClientAuth(fc, store, devKey, network, settings);
  // This has to come before server.get(): when the driver gives up early, the handler may still be
  // waiting for a frame, and only the closed connection ends that wait.
  p.client->Close();
  a.server = server.get();
  return a;
}

TEST(SignInDriver, TokenOverEveryFrameForm) {
  // The first entry spells out std::pair so that the list's element type can be deduced; the
  // others convert to it. Between them the four cases cover sequencing both on and off.
  for (auto [obfsName, seq] :
       {std::pair{"none", false}, {"padding", true}, {"adaptive", false}, {"noise", true}}) {
    SCOPED_TRACE(obfsName);
    SignInScript s;
    s.tokens = {"tok"};
    TokenHolder store("tok");
    DeviceKeyHolder devKey;
    AuthSettings settings;
    Attempt a = SignIn(s, store, devKey, settings, "net-7", obfsName, seq);
    ASSERT_FALSE(a.client) << a.client.Message();
    ASSERT_TRUE(a.server.ok()) << a.server.error().Message();
    EXPECT_EQ(a.server->token, "tok");
    EXPECT_EQ(a.server->network, "net-7");
    // Neither a device key nor an identity key was set, so the server must see the token and the
    // network but no device.
    EXPECT_EQ(a.server->device, "");
    EXPECT_EQ(store.Load(), "tok");
  }
}

// A renewal has to reach two places: the holder in memory, which feeds the next sign-in, and the
// file named by the token-out path. The log names the file but must not show the token.
TEST(SignInDriver, RenewedTokenGoesToTokenOut) {
  TempDir dir;
  LogCapture logs;
  std::string out = dir / "token.new";
  AuthSettings settings;
  settings.SetTokenOutPath(out);
  SignInScript s;
  s.tokens = {"old-token"};
  s.renew_token = "fresh-token-123";
  TokenHolder store("old-token");
  DeviceKeyHolder devKey;
  Attempt a = SignIn(s, store, devKey, settings);
  ASSERT_FALSE(a.client) << a.client.Message();
  EXPECT_TRUE(a.server->renewed);
  EXPECT_EQ(store.Load(), "fresh-token-123");
  EXPECT_EQ(ReadAll(out), "fresh-token-123");  // exactly the bytes, no line end
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Matching up to the line end pins the whole marker line, so nothing may follow the path.
  EXPECT_TRUE(logs.Has("TOKEN_RENEWED_FILE " + out + "\n")) << logs.Text();
  EXPECT_FALSE(logs.Has("fresh-token-123"));

  // The next sign-in presents the renewed token.
  s.tokens = {"fresh-token-123"};
  // Without a renewal this time the holder keeps its value, and the server accepts only the new
  // token, so success proves that the holder was updated.
  s.renew_token.reset();
  a = SignIn(s, store, devKey, settings);
  ASSERT_FALSE(a.client) << a.client.Message();
  EXPECT_EQ(a.server->token, "fresh-token-123");
}

// With no token-out path the renewed token lives only in the holder. The log still mentions the
// renewal, but without the TOKEN_RENEWED marker, since there is no file to announce.
TEST(SignInDriver, RenewedTokenWithoutTokenOutStaysInMemory) {
  LogCapture logs;
  AuthSettings settings;
  SignInScript s;
  s.renew_token = "fresh-token-123";
  TokenHolder store("old");
  DeviceKeyHolder devKey;
  Attempt a = SignIn(s, store, devKey, settings);
  ASSERT_FALSE(a.client) << a.client.Message();
  EXPECT_EQ(store.Load(), "fresh-token-123");
  EXPECT_FALSE(logs.Has("fresh-token-123"));
  EXPECT_FALSE(logs.Has("TOKEN_RENEWED"));
  EXPECT_TRUE(logs.Has("renewed")) << logs.Text();
}

// The token-out path is a link to another file. Opening it must fail and leave the target alone,
// yet the sign-in itself succeeds, because a failed save is logged and not returned as an error.
TEST(SignInDriver, RenewalNeverWritesThroughALink) {
  TempDir dir;
  LogCapture logs;
  std::string victim = dir / "victim";
  { std::ofstream(victim) << "precious"; }
  std::string out = dir / "token.new";
  ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
  AuthSettings settings;
  settings.SetTokenOutPath(out);
  SignInScript s;
  s.renew_token = "fresh";
  TokenHolder store("old");
  DeviceKeyHolder devKey;
  Attempt a = SignIn(s, store, devKey, settings);
  ASSERT_FALSE(a.client) << a.client.Message();
  EXPECT_EQ(store.Load(), "fresh");  // still used for the rest of the run
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_TRUE(logs.Has("token renew: write " + out + ": open " + out +
                       ": too many levels of symbolic links (keeping the previous token)"))
      << logs.Text();
  // No file was written, so the marker that announces one must be missing.
  EXPECT_FALSE(logs.Has("TOKEN_RENEWED_FILE"));
}

// A key in the DeviceKeyHolder outranks everything else. The token and the identity key are both
// set and key-first is on, but only the device key is known to the server, so a proof with the
// identity key would be refused.
TEST(SignInDriver, DeviceKeyIsTheOnlyCredential) {
  PrivateKey dev = NewKey(), identity = NewKey();
  SignInScript s;
  s.keypairs = {Pub(dev)};
  TokenHolder store("tok");
  DeviceKeyHolder devKey(dev);
  AuthSettings settings;
  settings.SetIdentityKey(identity);
  settings.SetKeyFirst(true);
  Attempt a = SignIn(s, store, devKey, settings, "n1");
  ASSERT_FALSE(a.client) << a.client.Message();
  EXPECT_EQ(a.server->keypair, Pub(dev));
  EXPECT_EQ(a.server->network, "n1");
  // Empty fields show that the other two credentials were not sent along, although both were
  // available.
  EXPECT_EQ(a.server->token, "");
  EXPECT_EQ(a.server->device, "");
}

// With key-first on and the identity key enrolled, the key pair alone signs in. The script also
// offers a renewal, and the unchanged holder shows that none is taken on this path.
TEST(SignInDriver, KeyFirstWithAnEnrolledKeySendsNoToken) {
  PrivateKey identity = NewKey();
  SignInScript s;
  s.keypairs = {Pub(identity)};
  s.renew_token = "never";
  TokenHolder store("tok");
  DeviceKeyHolder devKey;
  AuthSettings settings;
  settings.SetIdentityKey(identity);
  settings.SetKeyFirst(true);
  Attempt a = SignIn(s, store, devKey, settings);
  ASSERT_FALSE(a.client) << a.client.Message();
  EXPECT_EQ(a.server->keypair, Pub(identity));
  EXPECT_EQ(a.server->token, "");
  EXPECT_EQ(store.Load(), "tok");
}

// The fallback spans two sign-ins: the first fails with a retryable error and records the fallback
// in the settings, and the next one uses the token. The same settings object must therefore be
// passed to each attempt.
TEST(SignInDriver, KeyFirstFallsBackToTheTokenOnce) {
  PrivateKey identity = NewKey();
  SignInScript s;  // knows no key pair
  TokenHolder store("tok");
  DeviceKeyHolder devKey;
  AuthSettings settings;
  settings.SetIdentityKey(identity);
  settings.SetKeyFirst(true);

  Attempt first = SignIn(s, store, devKey, settings);
  EXPECT_EQ(first.client.Message(),
            "device key not enrolled yet; retrying with the token: keypair auth rejected: "
            "public key not authorized");
  EXPECT_TRUE(auth::IsKeyNotEnrolled(first.client));
  // The refusal must not count as fatal, or a caller that stops on fatal errors would never get to
  // the token.
  EXPECT_FALSE(auth::IsFatalAuthError(first.client));
  EXPECT_TRUE(settings.FellBack());

  // Two rounds show that the fallback lasts: neither goes back to the key pair. The identity key
  // is still proved as the device next to the token.
  for (int i = 0; i < 2; ++i) {
    Attempt next = SignIn(s, store, devKey, settings);
    ASSERT_FALSE(next.client) << next.client.Message();
    EXPECT_EQ(next.server->device, Pub(identity));
    EXPECT_EQ(next.server->token, "tok");
  }
  // Setting key-first again clears the recorded fallback, so the key would be tried first once
  // more.
  settings.SetKeyFirst(true);
  EXPECT_FALSE(settings.FellBack());
}

TEST(SignInDriver, KeyFirstWithoutTokenKeepsTryingTheKey) {
  PrivateKey identity = NewKey();
  SignInScript s;
  // A token of nothing but white space counts as no token. There is nothing to fall back to, so
  // each round gives the same error and FellBack stays false.
  TokenHolder store(" \n");
  DeviceKeyHolder devKey;
  AuthSettings settings;
  settings.SetIdentityKey(identity);
  settings.SetKeyFirst(true);
  for (int i = 0; i < 2; ++i) {
    Attempt a = SignIn(s, store, devKey, settings);
    EXPECT_EQ(a.client.Message(),
              "device key not enrolled yet; retrying the key: keypair auth rejected: public key "
              "not authorized");
    EXPECT_FALSE(settings.FellBack());
  }
}

// Key-first is off here, so the identity key serves as proof of the device and the token remains
// the credential. The script requires a device and accepts just the listed one, so leaving out the
// proof would fail the sign-in.
TEST(SignInDriver, IdentityKeyIsProvedBeforeTheToken) {
  PrivateKey identity = NewKey();
  SignInScript s;
  s.require_device = true;
  s.devices = {Pub(identity)};
  s.accept_any_device = false;
  TokenHolder store("tok");
  DeviceKeyHolder devKey;
  AuthSettings settings;
  settings.SetIdentityKey(identity);
  Attempt a = SignIn(s, store, devKey, settings, "n2");
  ASSERT_FALSE(a.client) << a.client.Message();
  EXPECT_EQ(a.server->device, Pub(identity));
  EXPECT_EQ(a.server->network, "n2");
  EXPECT_EQ(a.server->token, "tok");
}

// Each row checks the exact text the client reports and the class of the error. The class follows
// the server's wording: an expired token or an AUTH_ERR text in either letter case is fatal, a
// revoked device and a key that is not enrolled have classes of their own, and a refused network
// has none.
TEST(SignInDriver, RefusalsAndTheirClasses) {
  PrivateKey identity = NewKey(), dev = NewKey();
  struct Case {
    std::string name;
    // Edits a default script, so a row states only what differs from a server that accepts the
    // token.
    std::function<void(SignInScript&)> script;
    bool use_identity, key_first, use_dev;
    std::string network;
    std::string want;
    bool fatal, revoked, not_enrolled;
  };
  std::vector<Case> cases = {
      {"token refused", [](SignInScript& s) { s.tokens = {"other"}; }, false, false, false, "",
       "authentication rejected: AUTH_ERR invalid or expired token", true, false, false},
      {"token expired", [](SignInScript& s) { s.refuse_all = "Token Expired"; }, false, false,
       false, "", "authentication rejected: Token Expired", true, false, false},
      {"network refused", [](SignInScript& s) { s.networks = {"x"}; }, false, false, false, "n9",
       "network rejected: network not available", false, false, false},
      {"device revoked on the token path",
       [&](SignInScript& s) { s.revoked_devices = {Pub(identity)}; }, true, false, false, "",
       "device identity: device rejected: device revoked", false, true, false},
      {"unknown device, long text cut",
       [](SignInScript& s) {
         // The long reason is cut after 32 characters, counting the space behind "this", and an
         // ellipsis takes the place of the rest.
         s.accept_any_device = false;
         s.device_unknown = "device not registered with this account at all";
       },
       true, false, false, "",
       "device identity: device rejected: device not registered with this …", false, false, false},
      {"device key not enrolled", [](SignInScript&) {}, false, false, true, "",
       "keypair auth rejected: public key not authorized", false, false, true},
      {"device key banned", [](SignInScript& s) { s.keypair_unknown = "auth_err: banned"; }, false,
       false, true, "", "keypair auth rejected: auth_err: banned", true, false, false},
      {"key first refused otherwise", [](SignInScript& s) { s.refuse_all = "AUTH_ERR banned"; },
       true, true, false, "", "device key: keypair auth rejected: AUTH_ERR banned", true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInScript s;
    c.script(s);
    TokenHolder store("tok");
    DeviceKeyHolder devKey;
    // The holder stays empty unless the row asks for a device key, since a stored one would take
    // over the sign-in and hide the token and identity paths.
    if (c.use_dev) devKey.Store(dev);
    AuthSettings settings;
    if (c.use_identity) settings.SetIdentityKey(identity);
    settings.SetKeyFirst(c.key_first);
    Attempt a = SignIn(s, store, devKey, settings, c.network);
    EXPECT_EQ(a.client.Message(), c.want);
    EXPECT_EQ(auth::IsFatalAuthError(a.client), c.fatal);
    EXPECT_EQ(auth::IsDeviceRevoked(a.client), c.revoked);
    EXPECT_EQ(auth::IsKeyNotEnrolled(a.client), c.not_enrolled);
    // The handler must report a failure too, so a refusal never looks like a finished sign-in on
    // one side only.
    EXPECT_FALSE(a.server.ok());
  }
}

// The key is enrolled and would be accepted, so the form of the challenge is the sole reason to
// refuse. Signing this text would produce a signature that also fits a device proof.
TEST(SignInDriver, HostileChallengeIsNotSigned) {
  PrivateKey dev = NewKey();
  SignInScript s;
  s.keypairs = {Pub(dev)};
  s.challenge_override = "norvane-enroll\n" + Pub(dev) + "\n1700000000";
  TokenHolder store;
  DeviceKeyHolder devKey(dev);
  AuthSettings settings;
  Attempt a = SignIn(s, store, devKey, settings);
  EXPECT_EQ(a.client.Message(),
            "keypair challenge refused: it has the form of a device proof (\"norvane-...\"), "
            "which this key never signs for a tunnel server");
  // The server never got a signature: its read ended with the closed connection.
  ASSERT_FALSE(a.server.ok());
  EXPECT_EQ(a.server.error().Message().find("refused"), std::string::npos);
}

TEST(SignInDriver, HostileRefusalCannotForgeLogLines) {
  LogCapture logs;
  SignInScript s;
  // The text carries a line feed, a carriage return and an escape sequence. Printed raw, its
  // second part would stand on a line of its own and look like the marker of a renewed token.
  s.refuse_all = "no\n2026/12/14 10:00:00 TOKEN_RENEWED_FILE /etc/passwd\r\x1b[1A";
  TokenHolder store("tok");
  DeviceKeyHolder devKey;
  AuthSettings settings;
  Attempt a = SignIn(s, store, devKey, settings);
  ASSERT_TRUE(a.client);
  log::Printf("tun: auth: {}", a.client);  // as the session loop reports it
  std::string text = logs.Text();
  // The one line feed allowed is the one that ends the log entry; a second would mean that the
  // server's text had started a new line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The control characters come out as visible escapes, so the reason stays readable on a single
  // line.
  EXPECT_TRUE(
      logs.Has("authentication rejected: no\\n2026/12/14 10:00:00 TOKEN_RENEWED_FILE "
               "/etc/passwd\\r\\x1b[1A"))
      << text;
}

}  // namespace
}  // namespace nv::testserver
