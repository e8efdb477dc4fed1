// What a failed dial or sign-in most likely means. The tunnel protocol gives a client whose
// settings differ from the server's nothing to read: the server just closes (a wrong key, a
// multiplexer or obfuscation on one side only), or what comes back is not a frame, or nothing
// comes back at all (a web server at the address). Each such failure gets the likely cause
// appended to its own text, which stays the start of the line: readers match on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/transport/transport.h"
#include "common/error.h"
#include "common/rt/clock.h"

namespace nv::clientapp {

struct SignInSettings {
  bool tls = false;
  bool mux = false;
  std::string obfs;
  // Dials the server for one plain HTTP question when a sign-in got no answer or only an end
  // of stream; null (and with the multiplexer on) no question is asked.
  transport::TransportPtr probe;
  std::string transport = "tcp";  // -transport
  bool replayProtect = false;
  bool clientCert = false;  // -mtls-cert given
};

// Process-wide; the start-up sets it before the mode runs.
void SetSignInSettings(SignInSettings s);

// err's text, followed by " — <likely cause>" when one is known. stage is "dial" for a failure
// to open the connection (TLS handshake included), "auth" for the sign-in on it. May ask the
// server one HTTP question (once per server and process, bounded by a few seconds).
std::string WithSignInHint(const Error& err, std::string_view stage, const std::string& server);
// Whether WithSignInHint may wait for that question for this error: a caller that must not wait
// calls it on a worker then.
bool SignInHintMayWait(const Error& err, const std::string& server);

// While a sign-in waits for its answer on conn: once it has waited kSignInWatchDelay without
// one, the server is asked the HTTP question, and when it answers HTTP conn is closed, so the
// sign-in ends at once and its failure names the web server. Does nothing once a sign-in of
// this process has succeeded (the server is then known to speak the tunnel protocol).
class SignInWatch {
 public:
  // The wait is a timer on clock, and the question is asked on a worker: a sign-in that waits
  // holds no thread for its watch.
  SignInWatch(net::StreamConnPtr conn, std::string server,
              rt::Clock& clock = rt::SystemClock());
  ~SignInWatch();  // ends the watch; a question under way finishes on its own
  SignInWatch(const SignInWatch&) = delete;
  SignInWatch& operator=(const SignInWatch&) = delete;
  void Succeeded();

  struct State;  // shared with the question asked for it

 private:
  void end();
  std::shared_ptr<State> st_;
};

// The same with the settings and the probe's answer given (tests): httpStatus is the first line
// of an HTTP answer from the server, or one of the kProbe* marks below, "" when it gave none;
// signedInBefore: a sign-in of this process has succeeded.
inline constexpr std::string_view kProbeTLS = "tls";        // a TLS handshake succeeded
inline constexpr std::string_view kProbeH2C = "h2c";        // HTTP/2 settings came back
inline constexpr std::string_view kProbeNoCert = "nocert";  // closed as soon as TLS was up
inline constexpr std::string_view kProbeHTTPS = "https ";   // then the HTTP answer over TLS
inline constexpr std::string_view kProbeQuiet = "quiet";    // took the connection, answered
                                                            // neither HTTP nor TLS
std::string SignInHint(const Error& err, std::string_view stage, const SignInSettings& s,
                       const std::string& httpStatus, bool signedInBefore = false);

}  // namespace nv::clientapp
