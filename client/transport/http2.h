// The HTTP/2 transport ("http2"): the tunnel as one long-lived POST (RFC 9113). Outgoing bytes
// are the request body, incoming bytes the response body. Over TLS it looks like an HTTPS
// upload; without TLS it is cleartext HTTP/2 with prior knowledge (h2c). Each dial has its own
// carrier connection, HTTP/2 session and stream.
#pragma once

#include <optional>
#include <string>

#include "client/tlsconf/settings.h"
#include "client/transport/carrier.h"
#include "client/transport/transport.h"
#include "client/transport/ws_h2_fingerprint.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"

namespace nv::transport {

// HandshakeTimeout when zero or negative; also the limit of the TCP connect.
inline constexpr Duration kHTTP2HandshakeTimeout = std::chrono::seconds(20);

class HTTP2 : public Transport {
 public:
  // From the start of the dial until the response header.
  Duration HandshakeTimeout{0};
  // Request path; empty means "/".
  std::string Path;
  // TLS settings (scheme "https"); an empty ALPN list offers "h2", a non-empty one is kept.
  std::optional<tlsconf::Settings> TLSConfig;
  // Fingerprinted TLS instead; takes precedence over TLSConfig.
  std::optional<FingerprintProfile> HelloID;
  // Socket hooks of the platform layer; the client never sets them.
  net::ProtectFn ProtectFn;
  net::DialFn DialFn;
  // The clock of the handshake limit and the connections' deadlines; tests set a fake one.
  // Null means the system clock. Must outlive every connection.
  rt::Clock* clock = nullptr;

  // Returns once the response header (status 200) has arrived; no body byte is sent before.
  // Errors: "http2: handshake timeout: context deadline exceeded", "http2: server returned
  // <code>", and connect, TLS and protocol errors as `Post "<url>": <cause>`.
  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // Dial without a thread waiting for the server: the connect, the TLS handshake (a
  // fingerprinted one included), the preface and the response header each wait on the watch;
  // the same limit and errors. Dial runs these steps too.
  void DialAsync(const std::string& address,
                 std::function<void(Result<net::StreamConnPtr>)> done) override;
  bool DialsWithoutWaiting() const override { return true; }
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.HTTP2"; }

 private:
  // The carrier: TCP (through the platform hook when set) under its own connect limit, which
  // ends early when ctx does.
  CarrierOptions carrier(const rt::ContextPtr& ctx, const std::string& address) const;
};

}  // namespace nv::transport
