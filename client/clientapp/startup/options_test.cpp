/*
 * Tests the option table through DefineOptions followed by a real parse. ParseWith defines the
 * options from a given configuration and a fake environment, parses the arguments and hands back
 * the flag set, the filled options, the error and the printed text. The tests then look at the
 * order of precedence, the built-in defaults, which configuration values reach an option, and what
 * the usage listing shows or hides.
 */
#include "client/clientapp/startup/options.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace nv::clientapp {
namespace {

// Keeps the flag set together with what it points at: parsed values go into o and printed text
// into out. Tests hold it by unique_ptr, so returning it leaves these members where they are and
// the stored addresses stay valid.
struct Parsed {
  config::FlagSet fs{"nv-client"};
  Options o;
  std::ostringstream out;
  Error err;
};

std::unique_ptr<Parsed> ParseWith(const config::Client& toml,
                                  std::map<std::string, std::string> env,
                                  std::vector<std::string> args) {
  auto p = std::make_unique<Parsed>();
  p->fs.SetOutput(&p->out);
  // Looks only in the map, so an NV_KEY set on the machine that runs the tests cannot change a
  // result.
  DefineOptions(p->fs, p->o, toml, [env](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // Stored, not asserted: some tests pass an unknown option, a stray word or -h on purpose.
  p->err = p->fs.Parse(args);
  return p;
}

TEST(Options, PrecedenceFlagThenTomlThenEnvThenBuiltIn) {
  config::Client toml;
  toml.Key = "tomlkey";
  toml.Mode = "tun";
  toml.Mux = true;
  toml.Discovery.URL = "https://d";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // False runs the row on a default configuration, which lets the environment and the built-in
    // values show through.
    bool use_toml;
    std::string key, token, mode, socks;
    bool mux;
    std::string discovery;
  } cases[] = {
      {"built-in", {}, {}, false, "", "", "socks", "127.0.0.1:1080", false, ""},
      {"env",
       {},
       {{"NV_KEY", "envkey"}, {"NV_TOKEN", "envtok"}},
       false,
       "envkey",
       "envtok",
       "socks",
       "127.0.0.1:1080",
       false,
       ""},
      {"toml beats env",
       {},
       {{"NV_KEY", "envkey"}},
       true,
       "tomlkey",
       "",
       "tun",
       "127.0.0.1:1080",
       true,
       "https://d"},
      {"flag beats all",
       {"-key", "flagkey", "-mode=socks", "-mux=false", "--discovery-url="},
       {{"NV_KEY", "envkey"}},
       true,
       "flagkey",
       "",
       "socks",
       "127.0.0.1:1080",
       false,
       ""},
      {"empty env is no value",
       {},
       {{"NV_KEY", ""}},
       false,
       "",
       "",
       "socks",
       "127.0.0.1:1080",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseWith(c.use_toml ? toml : config::Client{}, c.env, c.args);
    // Leaves the whole test on a failed parse, as the fields below would then say nothing about
    // precedence.
    ASSERT_FALSE(p->err) << p->err.Message();
    EXPECT_EQ(p->o.key, c.key);
    EXPECT_EQ(p->o.token, c.token);
    EXPECT_EQ(p->o.mode, c.mode);
    EXPECT_EQ(p->o.socks, c.socks);
    EXPECT_EQ(p->o.mux, c.mux);
    EXPECT_EQ(p->o.discoveryURL, c.discovery);
  }
}

TEST(Options, EveryOptionDefinedWithBuiltInDefaults) {
  auto p = ParseWith({}, {}, {});
  int count = 0;
  p->fs.VisitAll([&](const config::Flag&) { ++count; });
  // Sixty-one for the application and users, and -account-uid, which root's side of the
  // administrator prompt adds.
  EXPECT_EQ(count, 62);
  const std::map<std::string, std::string> defaults = {
      {"mode", "socks"},
      {"socks", "127.0.0.1:1080"},
      {"transport", "tcp"},
      {"ws-path", "/"},
      {"obfs", "none"},
      {"tun-dev", ""},
      {"stats-addr", "127.0.0.1:0"},
      {"exit-node-subnet", "10.90.0.0/16"},
      {"mux", "false"},
      {"auth-bootstrap", "false"},
  };
  for (const auto& [name, def] : defaults) {
    auto* f = p->fs.Lookup(name);
    // An assertion, not an expectation, because the next line dereferences f.
    ASSERT_NE(f, nullptr) << name;
    // Defaults are compared as text, so a switch has "false" here.
    EXPECT_EQ(f->def_value, def) << name;
  }
  for (const char* name :
       {"config", "server", "servers", "gen-cert", "join", "leave-network", "login", "login-google",
        "token-in", "token-out", "identity-key", "rotate-conns", "exit-node-ip", "log-file",
        "app-version", "device-name", "report-url", "client-id", "discovery-url", "account-uid"}) {
    EXPECT_NE(p->fs.Lookup(name), nullptr) << name;
  }
}

TEST(Options, TomlFeedsOnlyOptionsThatHaveAKey) {
  config::Client toml;
  // Filled by position: the first, third and fourth values are expected below as discovery URL,
  // report URL and client ID.
  toml.Discovery = {"https://disc", 60, "https://rep", "cid"};
  toml.Servers = {"a:1"};
  toml.ExitNodeSubnet = "10.1.0.0/16";
  toml.KillSwitch = true;
  auto p = ParseWith(toml, {}, {});
  EXPECT_EQ(p->o.discoveryURL, "https://disc");
  EXPECT_EQ(p->o.reportURL, "https://rep");
  EXPECT_EQ(p->o.clientID, "cid");
  EXPECT_EQ(p->o.servers, "");  // the TOML list is used by the start-up, not as -servers
  EXPECT_EQ(p->o.exitNodeSubnet, "10.1.0.0/16");
  EXPECT_TRUE(p->o.killSwitch);
  // A true boolean from the file is turned off only by giving the option with =false.
  EXPECT_FALSE(ParseWith(toml, {}, {"-kill-switch=false"})->o.killSwitch);
  // A switch does not take the next word as its value: -kill-switch alone means true, and "false"
  // is left over as an argument, which runClient would refuse.
  EXPECT_TRUE(ParseWith(toml, {}, {"-kill-switch", "false"})->o.killSwitch);
}

TEST(Options, SecretDefaultsNeverListed) {
  config::Client toml;
  toml.Key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // The key comes from the file and the token from the environment, so both sources of a secret
  // default are covered. The unknown option makes the parse fail and print the listing.
  auto p = ParseWith(toml, {{"NV_TOKEN", "tok-secret-123"}}, {"-unknown"});
  ASSERT_TRUE(p->err);
  std::string out = p->out.str();
  EXPECT_NE(out.find("  -key string\n"), std::string::npos);
  // The first eight digits are enough to notice a key that is printed in full or cut short.
  EXPECT_EQ(out.find("00112233"), std::string::npos);
  EXPECT_EQ(out.find("tok-secret-123"), std::string::npos);
  // Ordinary defaults are still shown the Go way.
  EXPECT_NE(out.find("client mode: socks | tun (default \"socks\")\n"), std::string::npos);
  // A switch is listed without a type word, unlike "-key string".
  EXPECT_NE(out.find("  -mux\n    \tmultiplex SOCKS"), std::string::npos);
}

}  // namespace
}  // namespace nv::clientapp

namespace nv::clientapp {
namespace {

// An example copied from the help must not open an unauthenticated proxy to the whole network.
TEST(Options, ListenerExamplesStayOnLoopback) {
  auto p = ParseWith({}, {}, {"-h"});
  std::string out = p->out.str();
  for (const char* flag : {"-http-proxy string", "-forward string", "-udp-forward string"}) {
    size_t at = out.find(flag);
    ASSERT_NE(at, std::string::npos) << flag;
    size_t end = out.find("\n  -", at + 1);
    // If no option follows, end is npos; the length then exceeds what is left and substr stops at
    // the end of the text.
    std::string help = out.substr(at, end - at);
    size_t eg = help.find("e.g. ");
    ASSERT_NE(eg, std::string::npos) << help;
    EXPECT_EQ(help.substr(eg + 5, 10), "127.0.0.1:") << help;
  }
}

}  // namespace
}  // namespace nv::clientapp
