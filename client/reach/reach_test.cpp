/*
 * Checks the rules for host names, verdicts, page texts and error texts with tables of inputs, and
 * runs whole checks with stub lookups and dialers that stand in for the network. The small Outcome
 * builders give the verdict table its three kinds of input: a clean answer, an answer with a
 * chosen status and phrases, and a fetch that got no answer. The interface-binding test opens real
 * sockets on loopback and is skipped where that needs more privilege.
 */
#include "client/reach/reach.h"

#include <gtest/gtest.h>

#include "common/net/socket.h"

namespace nv::reach {
namespace {

TEST(Reach, HostsAreNormalised) {
  EXPECT_EQ(NormalizeHost("  WwW.Example.COM. "), "www.example.com");
  EXPECT_EQ(NormalizeHost("a.com.."), "a.com.");  // only one dot goes
  // White space alone becomes the empty host, which Check then reports as "bad host".
  EXPECT_EQ(NormalizeHost(" \t"), "");
}

TEST(Reach, BadHostsAreNotFetched) {
  // Calling either stub fails the test, so Check has to turn the host down before it starts on a
  // path.
  Lookup lookup = [](const rt::ContextPtr&,
                     const std::string&) -> nv::Result<std::vector<std::string>> {
    ADD_FAILURE() << "looked up a bad host";
    return Error::New("no");
  };
  Dial dial = [](const rt::ContextPtr&, const std::string&,
                 const std::string&) -> nv::Result<std::shared_ptr<net::FdConn>> {
    ADD_FAILURE() << "dialled for a bad host";
    return Error::New("no");
  };
  // "." loses its one dot and ends up empty like the first entry. A slash, colon, at sign or space
  // is caught by Check's own character list; the others, such as a{b}.com, are left to
  // ValidURLHost.
  for (std::string h :
       {"", ".", "a.com/path", "a.com:8443", "user@a.com", "::1", "[::1]", "a b.com", "a{b}.com",
        "a|b.com", "a\\b.com", "a^b.com", "a`b.com", "a%zz.com", "a\x01.com", "a[b].com"}) {
    Result r = Check(rt::Background(), h, lookup, dial, dial);
    EXPECT_EQ(r.Verdict, "neither") << h;
    EXPECT_EQ(r.Tunnel.Err, "bad host") << h;
    EXPECT_EQ(r.Direct.Err, "bad host") << h;
    EXPECT_FALSE(r.Tunnel.Reached);
    EXPECT_EQ(r.Direct.Ms, 0);
  }
}

Outcome Good() {
  Outcome o;
  o.Reached = true;
  o.Status = 200;
  return o;
}
// Blocked is not derived from the status, so a case for 403 has to pass "HTTP 403" itself. With a
// status below 400 and no phrases the outcome is as good as Good().
Outcome With(int status, std::string blocked = "", std::string challenge = "") {
  Outcome o;
  o.Reached = true;
  o.Status = status;
  o.Blocked = std::move(blocked);
  o.Challenge = std::move(challenge);
  return o;
}
// Reached stays false, so the score is 0 whatever the text; VerdictOf does not look at Err.
Outcome Failed(std::string err) {
  Outcome o;
  o.Err = std::move(err);
  return o;
}

TEST(Reach, Verdicts) {
  // A challenge alone scores 1 and beats a timeout's 0, hence "vpn"; two challenges tie at 1 and
  // give "unknown". A block beside the challenge lowers the score to 0, which ties with a failed
  // fetch and gives "neither".
  struct Case {
    const char* name;
    Outcome t, d;
    const char* want;
  } cases[] = {
      {"both good", Good(), Good(), "both"},
      {"redirect status counts as good", With(301), Good(), "both"},
      {"direct reset", Good(), Failed("connection reset"), "vpn"},
      {"blocked through tunnel", With(200, "access denied"), Good(), "direct"},
      {"challenge beats failure", With(200, "", "just a moment..."), Failed("timeout"), "vpn"},
      {"two challenges", With(503, "", "cf-chl-"), With(200, "", "ddos-guard"), "unknown"},
      {"same 403 both ways", With(403, "HTTP 403"), With(403, "HTTP 403"), "both"},
      {"different blocks", With(403, "HTTP 403"), With(451, "HTTP 451"), "neither"},
      {"same 500 both ways", With(500), With(500), "both"},
      {"timeout both ways", Failed("timeout"), Failed("timeout"), "neither"},
      {"challenge with block scores 0", With(200, "access denied", "cf-chl-"), Failed("x"),
       "neither"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerdictOf(c.t, c.d), c.want) << c.name;
}

TEST(Reach, JudgingAnswers) {
  // Phrases are expected in folded form, lower case with single spaces. A phrase may be a word's
  // stem, as with "доступ запрещ". A hyphen is not white space, so "access-denied" matches
  // nothing. Where no phrase is found, 403, 429 and 451 count as blocks by themselves, while 404
  // does not.
  struct Case {
    int status;
    std::string body, blocked, challenge;
  } cases[] = {
      {200, "<h1>Access \n\t  DENIED</h1>", "access denied", ""},
      {200,
       "Access\xc2\xa0"
       "denied",
       "access denied", ""},  // no-break space is white space
      {200, "ВЫКЛЮЧИТЕ  VPN, пожалуйста", "выключите vpn", ""},
      {200, "Доступ ЗАПРЕЩЁН", "доступ запрещ", ""},
      {200, "<title>Attention Required! | Cloudflare</title>", "attention required! | cloudflare",
       ""},
      {503, "<title>Just a moment...</title>", "", "just a moment..."},
      {200, "Проверка браузера", "", "проверка браузера"},
      // A refusal found anywhere wins over a challenge earlier in the page.
      {200, "checking your browser ... access restricted", "access restricted", ""},
      {403, "nothing known here", "HTTP 403", ""},
      {429, "", "HTTP 429", ""},
      {451, "", "HTTP 451", ""},
      {404, "not found", "", ""},
      {200, "access-denied", "", ""},
  };
  for (const auto& c : cases) {
    Judgement j = Judge(c.status, c.body);
    EXPECT_EQ(j.blocked, c.blocked) << c.body;
    EXPECT_EQ(j.challenge, c.challenge) << c.body;
  }
  // Runs at either end vanish altogether; the one in the middle becomes a single space.
  EXPECT_EQ(FoldText("  A \r\n B\t "), "a b");
}

TEST(Reach, ShortErrors) {
  // The timeout flag wins over any text. Texts without a fixed wording keep what follows their
  // last ": ", up to 80 characters; the colons in "error:0A00042E:SSL" have no space after them
  // and so do not split it.
  struct Case {
    std::string text;
    bool timeout;
    std::string want;
  } cases[] = {
      {"anything", true, "timeout"},
      {"OpenSSL SSL_connect: Connection reset by peer in connection to a.test:443", false,
       "connection reset"},
      {"dial tcp 1.2.3.4:443: connect: connection refused", false, "connection refused"},
      {"lookup x.test: no such host", false, "no address"},
      {"no address for x.test", false, "no address"},
      {"OpenSSL/3.0.11: error:0A00042E:SSL routines::tlsv1 alert protocol version", false,
       "tls: error:0A00042E:SSL routines::tlsv1 alert protocol version"},
      {"x509: certificate signed by unknown authority", false,
       "tls: certificate signed by unknown authority"},
      {"too many redirects", false, "too many redirects"},
      {"a: b: ", false, "a: b: "},  // a text ending in ": " is kept whole
      {"prefix: " + std::string(100, 'z'), false, std::string(80, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortError(c.text, c.timeout), c.want) << c.text;
}

TEST(Reach, PastTunnelNeedsTheInterface) {
  // The interface is looked up when the dialer is made, so the error comes before any connection
  // is tried.
  auto d = PastTunnel("nosuch0");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "uplink \"nosuch0\": route ip+net: no such network interface");
}

TEST(Reach, PastTunnelBindsToTheInterface) {
  // Nothing accepts on this listener: the kernel completes the handshake from the listen backlog,
  // which is enough for the dial to succeed.
  auto ln = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto d = PastTunnel("lo");
  ASSERT_TRUE(d.ok());
  auto c = (*d)(rt::Background(), "tcp", (*ln)->LocalAddr().address);
  // Only a refusal for lack of privilege skips the test; any other dial error fails it below.
  if (!c.ok() && c.error().Errno() == EPERM) GTEST_SKIP() << "binding to a device needs privilege";
  ASSERT_TRUE(c.ok()) << c.error().Message();
  char dev[32] = {};
  socklen_t len = sizeof dev;
  ASSERT_EQ(getsockopt((*c)->Fd(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
  EXPECT_STREQ(dev, "lo");
  (*c)->Close();
}

TEST(Reach, CheckAllKeepsOrderAndStopsAtTwenty) {
  // Every lookup fails, so each fetch ends with "no address", the short form of "no such host".
  // The workers call this stub concurrently, which is fine because it keeps no state.
  Lookup lookup = [](const rt::ContextPtr&,
                     const std::string& h) -> nv::Result<std::vector<std::string>> {
    return Errorf("lookup {}: no such host", h);
  };
  Dial dial = [](const rt::ContextPtr&, const std::string&,
                 const std::string&) -> nv::Result<std::shared_ptr<net::FdConn>> {
    return Error::New("unused");
  };
  std::vector<std::string> hosts;
  // 21 hosts are one more than kMaxHosts, and the capital H shows that each result carries the
  // normalised name.
  for (int i = 0; i < 21; i++) hosts.push_back("H" + std::to_string(i) + ".test");
  auto rs = CheckAll(rt::Background(), hosts, lookup, dial, dial);
  // The loop below indexes up to 19, so a wrong size has to stop the test here.
  ASSERT_EQ(rs.size(), 20u);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(rs[i].Host, "h" + std::to_string(i) + ".test");
    EXPECT_EQ(rs[i].Tunnel.Err, "no address");
  }
  // With no hosts no worker is started, and the result is empty.
  EXPECT_TRUE(CheckAll(rt::Background(), {}, lookup, dial, dial).empty());
}

}  // namespace
}  // namespace nv::reach
