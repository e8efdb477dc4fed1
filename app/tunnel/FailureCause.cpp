// The client appends the likely cause of a failed dial or sign-in after " — ", in fixed words,
// at the end of the line of the step that failed; a dial that fails in the system (refused,
// unreachable, a name that does not resolve) carries the system's words. Only the client's own
// lines are read, from their time prefix and the fixed start of a failed step, and the system's
// words only in the dial step, which holds no answer of the server's.
#include "app/tunnel/FailureCause.h"

#include <QRegularExpression>

#include "app/core/L.h"
#include "app/tunnel/ClientLine.h"

namespace {

using Kind = FailureCause::Kind;

// One fixed phrase and the kind it stands for; phrases with a variable part are patterns in
// hintedKind instead.
struct Hint {
  const char* words;  // what the client appends after " — "
  Kind kind;
};
// Compared letter for letter, so an edit here must keep to what the client writes. No phrase
// contains " — " itself, so a line can end in at most one of them and the order of entries does
// not matter.
const Hint kHints[] = {
    {"the server ended the TLS handshake: does it serve TLS on this port? (without TLS on the "
     "server, drop -tls)",
     Kind::tlsOff},
    {"the server speaks TLS on this port: add -tls (a REALITY listener takes -transport reality)",
     Kind::tlsOn},
    {"the server offers WebSocket on this port: use -transport ws", Kind::webSocket},
    {"the server speaks HTTP/2 on this port: use -transport http2", Kind::http2},
    {"the server ended the HTTP/2 request: is -server the tunnel server's HTTP/2 listener?",
     Kind::http2Ended},
    {"the server ended TLS before the sign-in: it wants a client certificate (-mtls-cert and "
     "-mtls-key)",
     Kind::clientCert},
    {"the server ended the multiplexed session: is -mux on at the server too? (and NV_KEY the "
     "server's key?)",
     Kind::protocol},
    {"the server's answer is not a tunnel frame: are -mux and -obfs set as at the server?",
     Kind::protocol},
    {"the server answered as the site it imitates, not as the REALITY server: "
     "-reality-public-key, -reality-short-id and -reality-server-name must all be the server's",
     Kind::reality},
    {"no answer to the sign-in: is -server the tunnel server's address and port?", Kind::noAnswer},
    {"the server let this client sign in before but did not answer in time: the network path to "
     "it may be down (or it is slow)",
     Kind::overloaded},
};

// Reads the cause from the end of the line: first the fixed phrases, then the patterns for phrases
// that carry a variable part. Nullopt means no known hint, which fromLogLine takes differently for
// a dial and for a later step.
std::optional<Kind> hintedKind(const QString& line) {
  // The dash is part of the comparison, so a phrase must be the entire hint and not the tail of a
  // longer one.
  for (const Hint& h : kHints)
    if (line.endsWith(QStringLiteral(" — ") + QString::fromUtf8(h.words))) return h.kind;
  // Compiled once, on the first call that gets here. The text in parentheses after HTTP or HTTPS
  // varies, so .* takes it; the fixed words after it must still close the line, with or without
  // the REALITY remark.
  static const QRegularExpression web(QStringLiteral(
      " — the server answered in HTTPS? \\(.*\\): -server names a web server, not the tunnel "
      "server(?: \\(a REALITY listener answers so too: then use -transport reality\\))?$"));
  if (web.match(line).hasMatch()) return Kind::webServer;
  // The name after -obfs is held to letters, digits, _ and -, so the match cannot run across
  // spaces into other text.
  static const QRegularExpression obfs(QStringLiteral(
      " — the server's frames do not fit -obfs [0-9A-Za-z_-]+: use the obfuscation the server "
      "uses$"));
  if (obfs.match(line).hasMatch()) return Kind::obfs;
  // Fits any values of the listed settings, e.g. "-obfs noise, -mux off, -replay-protect on"; the
  // values themselves are not kept.
  static const QRegularExpression key(QStringLiteral(
      " — the server closed the sign-in, as it does when any of these is not the server's: the "
      "key \\(NV_KEY\\), -obfs [0-9A-Za-z_-]+, -mux (?:on|off), -replay-protect (?:on|off)$"));
  if (key.match(line).hasMatch()) return Kind::key;
  static const QRegularExpression plainPort(QStringLiteral(
      " — the server answered neither (?:HTTP|the WebSocket request) nor TLS, as a plain tunnel "
      "port does: such a port takes -transport tcp \\(no -transport\\)$"));
  if (plainPort.match(line).hasMatch()) return Kind::protocol;
  return std::nullopt;
}

// The connection was made: the handshake failed because the server closed it or showed another
// certificate, which a REALITY server does to settings that are not its own (and a server that
// serves no REALITY does too). Only a handshake that ran out of time says something else.
Kind realityKind(const QString& rest) {
  // For example, "reality: read tcp: i/o timeout" gives timedOut, for which serverAnswered() is
  // false; other words give reality, for which it is true.
  return rest.contains(QLatin1String("i/o timeout")) ? Kind::timedOut : Kind::reality;
}

// Sorts a failed dial by pieces of the system's error text. "connect: " belongs to the first test,
// so "read: connection refused", as a name lookup can report, is not taken for the server refusing
// and ends as other.
Kind systemKind(const QString& rest) {
  if (rest.contains(QLatin1String("connect: connection refused"))) return Kind::refused;
  if (rest.contains(QLatin1String(": no such host"))) return Kind::nameUnknown;
  if (rest.contains(QLatin1String("network is unreachable")) ||
      rest.contains(QLatin1String("no route to host")) ||
      rest.contains(QLatin1String("host is unreachable")))
    return Kind::unreachable;
  // Covers a name lookup that ran out of time too, e.g. "lookup s.example: i/o timeout": the name
  // is then not reported as unknown.
  if (rest.contains(QLatin1String("i/o timeout"))) return Kind::timedOut;
  return Kind::other;
}

}  // namespace

// Nullopt means the line reports no failure of the tunnel. As an example, a time prefix and "dial
// server: dial tcp s.example:9000: connect: connection refused" match dial, have neither "reality:
// " nor a hint, and so reach systemKind, which gives refused.
std::optional<FailureCause> FailureCause::fromLogLine(const QString& line) {
  using clientline::kTimePrefix;
  // The captured address is shown to the user, so it is held to 100 characters without spaces:
  // "listen tcp localhost:1080: bind: address already in use" gives the detail "localhost:1080".
  static const QRegularExpression taken(
      kTimePrefix + QStringLiteral("listen tcp (\\S{1,100}): bind: address already in use$"));
  if (auto m = taken.match(line); m.hasMatch()) return FailureCause{Kind::portTaken, m.captured(1)};
  static const QRegularExpression dial(kTimePrefix +
                                       QStringLiteral("(?:tun: dial|dial server): (.*)$"));
  static const QRegularExpression setUp(
      kTimePrefix +
      QStringLiteral("(?:tun: (?:auth|handshake|mode announce|cipher)|SOCKS tunnel setup): (.*)$"));
  const auto d = dial.match(line);
  // A line names one step, so setUp is tried only when dial missed. The empty match otherwise
  // keeps s.hasMatch() false.
  const auto s = d.hasMatch() ? QRegularExpressionMatch() : setUp.match(line);
  if (!d.hasMatch() && !s.hasMatch()) return std::nullopt;
  // What follows the step's name and colon. hintedKind still gets the whole line, as it looks only
  // at the end.
  const QString rest = d.hasMatch() ? d.captured(1) : s.captured(1);
  // The server refused one SOCKS target: the tunnel works.
  if (s.hasMatch() && rest.startsWith(QLatin1String("server rejected "))) return std::nullopt;
  // Has to come before hintedKind: a REALITY dial is judged by realityKind alone, even if the line
  // also ends in a hint.
  if (d.hasMatch() && rest.startsWith(QLatin1String("reality: ")))
    return FailureCause{realityKind(rest), {}};
  // A hint wins over the system's words: a dial line that holds "i/o timeout" and ends in a known
  // hint gets the hint's kind.
  if (auto k = hintedKind(line)) return FailureCause{*k, {}};
  if (d.hasMatch()) return FailureCause{systemKind(rest), {}};
  // A later step failed without a known hint. That is still a failure, so the result is a cause
  // without particulars and not nullopt.
  return FailureCause{};
}

// True for the kinds that take some reaction from the server to recognise. A kind added later
// falls to default and counts as unanswered until it is listed here.
bool FailureCause::serverAnswered() const {
  switch (kind) {
    case Kind::tlsOff:
    case Kind::tlsOn:
    case Kind::webServer:
    case Kind::webSocket:
    case Kind::http2:
    case Kind::http2Ended:
    case Kind::clientCert:
    case Kind::obfs:
    case Kind::protocol:
    case Kind::key:
    case Kind::reality:
      return true;
    default:
      return false;
  }
}

// Advice for the user, empty for other, where there is nothing definite to suggest. The switch has
// no default, so a compiler run with -Wswitch points out a kind added without a text.
QString FailureCause::text() const {
  switch (kind) {
    case Kind::other:
      return {};
    case Kind::tlsOff:
      return L("The server does not use TLS on this port: turn TLS off in Settings, under "
               "Advanced");
    case Kind::tlsOn:
      return L("The server uses TLS on this port: turn TLS on in Settings, under Advanced");
    case Kind::webServer:
      return L("The server address leads to a web server, not the tunnel server: check the "
               "Server address in Settings");
    case Kind::webSocket:
      return L("The server takes WebSocket on this port: choose WS as the Transport in Settings, "
               "under Advanced");
    case Kind::http2:
      return L("The server speaks HTTP/2 on this port: choose HTTP2 as the Transport in Settings, "
               "under Advanced");
    case Kind::http2Ended:
      return L("The server ended the HTTP/2 request: check the Server address and the Transport "
               "in Settings");
    case Kind::clientCert:
      return L("The server asks for a client certificate, which this app does not send: check "
               "the Server address in Settings");
    case Kind::obfs:
      return L("The server uses another obfuscation: choose its Obfs in Settings, under Advanced");
    case Kind::protocol:
      return L("The server speaks the tunnel differently: check Transport and Obfs in Settings, "
               "under Advanced");
    case Kind::key:
      return L("The server closed the sign-in: the key in Settings may be out of date. Sign out "
               "and sign in again");
    case Kind::reality:
      return L("The server did not complete the REALITY handshake: the public key, short ID or "
               "server name in Settings may not be the server's. Sign out and sign in again");
    case Kind::noAnswer:
      return L("The server does not answer the sign-in: check the Server address and port in "
               "Settings");
    case Kind::overloaded:
      return L("The server stopped answering in time: the network path to it may be down, or it "
               "is slow. The app keeps trying");
    case Kind::refused:
      return L("Nothing answers at the server address (connection refused). Check the server "
               "address and port");
    case Kind::timedOut:
      return L("The server did not answer in time. Check the server address and port, and this "
               "computer's connection");
    case Kind::unreachable:
      return L("There is no way to the server from this network. Check this computer's "
               "connection");
    case Kind::nameUnknown:
      return L("The server's name cannot be found. Check the Server address in Settings and "
               "this computer's connection");
    // The one kind whose text uses detail, the address fromLogLine captured.
    case Kind::portTaken:
      return L("Another program already holds %@, where the SOCKS proxy listens: change SOCKS "
               "listen in Settings, or quit that program",
               detail);
  }
  return {};
}
