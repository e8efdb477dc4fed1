// Why a session cannot connect, read from the client's failure lines: the cause the user can act
// on, and what to change. The words are looked up each time they are shown, so a hint follows a
// change of language at once.
#pragma once

#include <QString>
#include <optional>

struct FailureCause {
  enum class Kind {
    other,         // a failure the client gave no cause for that the user can act on
    tlsOff,        // TLS is on, the server does not use it
    tlsOn,         // the server uses TLS, the setting is off
    webServer,     // the address leads to a web server
    webSocket,     // the server takes WebSocket there
    http2,         // the server speaks HTTP/2 there
    http2Ended,    // the server ended the HTTP/2 request
    clientCert,    // the server wants a client certificate
    obfs,          // another obfuscation
    protocol,      // multiplexer or framing differ
    key,           // the server closed the sign-in: the key
    reality,       // the REALITY handshake failed: settings not the server's
    noAnswer,      // the server never answered the sign-in
    overloaded,    // the server signed this client in before, but is slow now
    refused,       // nothing accepts connections at the address (the server is down)
    timedOut,      // the connection to the server was not made in time
    unreachable,   // no route from this network to the server
    nameUnknown,   // the server's name does not resolve
    portTaken,     // another program holds the SOCKS listener's address
  };
  Kind kind = Kind::other;
  QString detail;  // portTaken: the address that is taken

  bool operator==(const FailureCause& o) const { return kind == o.kind && detail == o.detail; }

  // The cause of a line in which the client reports a failed dial, sign-in or set-up of the
  // tunnel, or a listener it could not open (`other` when it names no cause the user can act
  // on); nothing for every other line, a refusal of one SOCKS target included.
  static std::optional<FailureCause> fromLogLine(const QString& line);
  // Said at the first failure: retrying alone will not end it.
  bool sayAtOnce() const { return kind == Kind::portTaken; }
  // The server answered and turned these settings away: it is there, so "not answering" is
  // not what the user should read.
  bool serverAnswered() const;
  // Why and what to change, in the user's language; empty for `other`.
  QString text() const;
};
