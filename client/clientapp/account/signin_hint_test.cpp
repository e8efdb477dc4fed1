/*
 * Pins the wording added to a failed dial or sign-in, from the bare choice of a hint up to the
 * finished log line. The first test runs a table through SignInHint, passing settings, probe
 * answer and sign-in history as arguments, so a row depends on nothing outside itself. The second
 * goes through WithSignInHint, which takes its settings from the process-wide store, and checks
 * how the error's own text and the hint are joined. Neither test needs a server, because the
 * probe's answer is either given as text or not asked for.
 */
#include "client/clientapp/account/signin_hint.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nv::clientapp {
namespace {

// Each failure keeps its own text first (readers match on it) and gets the likely cause of what
// the settings and the answer point to; a server that refused in words gets nothing added.
TEST(SignInHint, LikelyCauseOfEachFailure) {
  // Each of these differs from the defaults only in what its rows need. padded changes two
  // settings at once, so its closed sign-in row shows that the hint prints this client's values:
  // the empty obfs of plain reads "-obfs none", while padded reads "-obfs padding" and
  // "-replay-protect on".
  SignInSettings plain, tls, mux, padded, ws, reality;
  tls.tls = true;
  mux.mux = true;
  padded.obfs = "padding";
  padded.replayProtect = true;
  ws.transport = "ws";
  reality.transport = "reality";
  // Wrapped as the sign-in would report it, so the rows using it also show that the end of stream
  // is recognised beneath added context and not only as a bare ErrEOF.
  const Error eof = Error::Wrap("read auth reply", ErrEOF);
  // The cause depends on the fields together, not on the error alone: an end of stream at "dial"
  // with tls set blames the TLS handshake, at "auth" with plain it lists the key and the options,
  // and at "auth" with mux it blames the multiplexed session. want may be just the start of the
  // expected hint, and an empty want means that no hint may be given.
  const struct {
    const char* name;
    Error err;
    const char* stage;
    SignInSettings s;
    std::string http, want;
    // Last and defaulted, so that only the row about earlier sign-ins has to name it.
    bool signedInBefore = false;
  } cases[] = {
      // The key, the obfuscation, the multiplexer and replay protection side by side, with what
      // this client uses: none of them is likelier than the others.
      {"closed sign-in", eof, "auth", plain, "",
       "the server closed the sign-in, as it does when any of these is not the server's: the key "
       "(NV_KEY), -obfs none, -mux off, -replay-protect off"},
      {"closed sign-in with padding", eof, "auth", padded, "",
       "the server closed the sign-in, as it does when any of these is not the server's: the key "
       "(NV_KEY), -obfs padding, -mux off, -replay-protect on"},
      {"reset sign-in", Error::Wrap("send token", Error::FromErrno("write", ECONNRESET)), "auth",
       plain, "", "the server closed the sign-in, as it does when any of these"},
      {"REALITY site certificate",
       Error::New("reality: tls handshake: server did not present an ed25519 REALITY "
                  "certificate"),
       "dial", reality, "",
       "the server answered as the site it imitates, not as the REALITY server: "
       "-reality-public-key, -reality-short-id and -reality-server-name must all be the "
       "server's"},
      {"REALITY signature", Error::New("reality: tls handshake: server cert signature mismatch "
                                       "(not our REALITY server)"),
       "dial", reality, "", "the server answered as the site it imitates"},
      {"WebSocket at a quiet port", ErrEOF, "dial", ws, std::string(kProbeQuiet),
       "the server answered neither the WebSocket request nor TLS, as a plain tunnel port does: "
       "such a port takes -transport tcp (no -transport)"},
      {"REALITY at a quiet port", ErrEOF, "dial", reality, std::string(kProbeQuiet),
       "the server answered neither HTTP nor TLS, as a plain tunnel port does"},
      {"TLS ended", ErrEOF, "dial", tls, "", "the server ended the TLS handshake"},
      {"plain dial error", Error::FromErrno("connect", ECONNREFUSED), "dial", tls, "", ""},
      {"certificate alert", Error::Wrap("read auth reply", Error::New("remote error: tls: "
                                                                      "certificate required")),
       "auth", tls, "",
       "the server ended TLS before the sign-in: it wants a client certificate (-mtls-cert and "
       "-mtls-key)"},
      {"obfs frame", Error::New("obfs/padding: real_len 16725 exceeds frame size 7"), "auth",
       padded, "", "the server's frames do not fit -obfs padding"},
      {"mux shutdown", Error::Wrap("send token", Error::New("session shutdown")), "auth", mux, "",
       "the server ended the multiplexed session: is -mux on at the server too?"},
      {"mux EOF", eof, "auth", mux, "", "the server ended the multiplexed session"},
      {"not a frame", Error::New("tunnel: frame too large: 131073"), "auth", plain, "",
       "the server's answer is not a tunnel frame"},
      {"no answer", Error::Wrap("read auth reply", ErrTimeout), "auth", plain, "",
       "no answer to the sign-in: is -server the tunnel server's address and port?"},
      // A busy server that let this client sign in before is not a wrong address.
      {"no answer after earlier sign-ins", Error::Wrap("read auth reply", ErrTimeout), "auth",
       plain, "",
       "the server let this client sign in before but did not answer in time: the network path "
       "to it may be down (or it is slow)",
       true},
      {"web server", Error::Wrap("read auth reply", ErrTimeout), "auth", plain, "HTTP/1.1 400 Bad",
       "the server answered in HTTP (HTTP/1.1 400 Bad): -server names a web server"},
      {"refused in words", Error::New("authentication rejected: AUTH_ERR invalid token"), "auth",
       plain, "", ""},
  };
  // The checks do not stop the loop, so one run reports every row that differs, and the trace
  // tells which row a failure belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hint = SignInHint(c.err, c.stage, c.s, c.http, c.signedInBefore);
    // Compares only as many characters as want has. A hint shorter than want gives a shorter
    // substring and fails, without going out of range.
    EXPECT_EQ(hint.substr(0, c.want.size()), c.want) << hint;
    // The prefix check passes for any hint when want is empty, so these rows need an exact
    // comparison to prove that nothing was added.
    if (c.want.empty()) {
      EXPECT_EQ(hint, "");
    }
  }
}

// Without settings or a probe the line is the error's own text and the hint after " — ".
TEST(SignInHint, KeepsTheOriginalTextFirst) {
  // The settings are shared by the whole process, so they are reset here instead of relying on
  // what ran earlier. The defaults carry no probe, so the address below is not contacted.
  SetSignInSettings({});
  const Error eof = Error::Wrap("auth", Error::Wrap("read auth reply", ErrEOF));
  std::string line = WithSignInHint(eof, "auth", "127.0.0.1:1");
  // rfind with position 0 matches only at the very start, so this fails if anything is put before
  // the error's text.
  EXPECT_EQ(line.rfind("auth: read auth reply: EOF — the server closed the sign-in, ", 0), 0u)
      << line;
  // With no known cause the line must equal the message exactly, without a dangling dash.
  const Error refused = Error::New("authentication rejected: AUTH_ERR bad");
  EXPECT_EQ(WithSignInHint(refused, "auth", "127.0.0.1:1"), refused.Message());
}

}  // namespace
}  // namespace nv::clientapp
