// The carrier every TCP-based transport starts from: one dialer for the protection hooks, the
// choice of resolution, the time limit, its clock and keepalive, and one securing step (nothing,
// TLS settings, a browser fingerprint, REALITY). A transport is this carrier plus its framing.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "client/tlsconf/settings.h"
#include "client/transport/ws_h2_fingerprint.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::transport {

// Where the server's name becomes an address.
enum class Resolution {
  // The system resolver, at connect time (ws, http2).
  kSystem,
  // The host resolution of resolveAddr (DNS-over-HTTPS first, then the system, then the
  // last-known-good cache), before the time limit starts (tcp, REALITY).
  kHost,
};

struct CarrierOptions {
  std::string address;  // "host:port"
  // Platform hooks; both unset in the client itself.
  net::ProtectFn protect;
  net::DialFn dial;
  Resolution resolve = Resolution::kSystem;
  // The carrier's own time limit on clock, from the end of resolution; zero: none beyond ctx.
  Duration limit{0};
  rt::Clock* clock = nullptr;  // null: the system clock
  // A limit or cancellation of the caller's whole set-up, which the carrier's is part of; null:
  // none.
  rt::ContextPtr ctx;
  // TCP keepalive period set on the carrier whichever way it was made (setKeepalive); zero
  // leaves SO_KEEPALIVE with the socket layer's own period.
  Duration keepalive{0};
};

// A connected carrier and the limit it was dialled under, which goes on running for the steps
// that follow (securing, the transport's own handshake); destroying the carrier stops it.
struct Carrier {
  net::StreamConnPtr conn;
  rt::ContextPtr limit;
  rt::CancelFunc cancel;  // empty when the limit is the caller's own

  Carrier() = default;
  Carrier(Carrier&& o) noexcept;
  Carrier& operator=(Carrier&& o) noexcept;
  ~Carrier();
};

// Errors, as the transports have always returned them: a hook's own text ("platform socket
// for %s: fd %d", "protect fd %d failed", ...), "dial tcp: lookup <host>: no such host",
// "dial tcp <address>: connect: <reason>", "dial tcp <address>: i/o timeout" when the limit
// ends the connect, and the limit's own error ("context deadline exceeded") when the
// connection exists only after it ran out (the connection is closed then). Every step runs on
// the calling thread, which waits for the connect itself.
Result<Carrier> DialCarrier(const CarrierOptions& opts);

// The same dial without a thread waiting for it: the connect is started non-blocking and
// finished when the socket turns writable on the process-wide watch; the limit is a timer on
// opts.clock whose expiry closes the socket. Name lookups and the platform's hooks, which may
// wait on someone else, run on a worker; a dial without them starts on this thread. done is
// called exactly once, with the carrier or the error DialCarrier gives, on whichever thread
// ends the dial (this one, a worker, the watch's or the clock's): it must not wait.
void DialCarrierAsync(CarrierOptions opts, std::function<void(Result<Carrier>)> done);

struct SecureNone {};
// TLS with the given settings; an empty server name becomes the dialled host, and with
// offer_h2 an empty ALPN list offers "h2".
struct SecureTLS {
  tlsconf::Settings settings;
  bool offer_h2 = false;
};
// The browser-fingerprinted handshake (fingerprintHandshake) for the dialled host.
struct SecureFingerprint {
  FingerprintProfile profile;
};
// The REALITY handshake (realityDial); its errors come without the "reality: " prefix.
struct SecureReality {
  std::string profile;
  std::string server_name;
  std::vector<uint8_t> public_key;
  std::array<uint8_t, 8> short_id{};
};
using SecureStep = std::variant<SecureNone, SecureTLS, SecureFingerprint, SecureReality>;

// Runs step over conn for the dialled host (the host part of the address as the caller gave
// it, unresolved). Two bounds, either or both: ctx's end closes conn and the step then fails
// with ctx's error; deadline is set on conn for the handshake (its I/O then fails with the
// timeout error). On failure conn is closed.
Result<net::StreamConnPtr> Secure(net::StreamConnPtr conn, const SecureStep& step,
                                  const std::string& host, const rt::ContextPtr& ctx,
                                  Time deadline);

// Secure without a thread waiting, for a carrier just dialled (DialCarrierAsync): every step
// runs its handshake as turns parked on the carrier's readiness on the shared watch (a carrier
// that is no socket is waited on by a worker instead). The carrier's limit, still running, bounds the step: its end
// closes the carrier and the step fails with `expired`, or with the limit's own error when that
// is empty. done is called exactly once, with the secured stream or Secure's error, on whichever
// thread ends the step (this one, the watch's, a worker or the clock's): it must not wait. The
// carrier, and so its limit, is kept until then.
void SecureAsync(Carrier carrier, SecureStep step, std::string host, Error expired,
                 std::function<void(Result<net::StreamConnPtr>)> done);

// The host part of "host:port", or the whole text when it has no port.
std::string HostOf(const std::string& address);

}  // namespace nv::transport
