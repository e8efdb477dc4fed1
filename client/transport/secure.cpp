#include <mutex>
#include <type_traits>

#include "client/tls13/client.h"
#include "client/tlsconf/conn.h"
#include "client/transport/carrier.h"
#include "client/transport/reality.h"
#include "common/net/socket.h"

namespace nv::transport {

namespace {

// The blocking handshakes wait on conn: a deadline on it bounds their I/O.
Result<net::StreamConnPtr> WithConnDeadline(const net::StreamConnPtr& conn, Time deadline,
                                            const std::function<Result<net::StreamConnPtr>()>& f) {
  if (deadline != kNoDeadline) {
    if (Error e = conn->SetDeadline(deadline)) return e;
  }
  auto r = f();
  if (r && deadline != kNoDeadline) {
    if (Error e = conn->SetDeadline(Time{})) return e;
  }
  return r;
}

// The TLS settings with the defaults that come from the dialled host.
tlsconf::Settings TLSFor(const SecureTLS& s, const std::string& host) {
  tlsconf::Settings cfg = s.settings;
  if (cfg.server_name.empty()) cfg.server_name = host;
  if (s.offer_h2 && cfg.next_protos.empty()) cfg.next_protos = {"h2"};
  return cfg;
}

// The fingerprinted handshake's settings for the dialled host.
tls13::ClientConfig FingerprintFor(const SecureFingerprint& s, const std::string& host) {
  tls13::ClientConfig cfg;
  cfg.profile = s.profile.name;
  cfg.server_name = host;
  cfg.trust = tls13::TrustMode::kSystem;
  return cfg;
}

// A step in progress under the carrier's limit. The limit may run out before the handshake has
// handed back its abort: `expired` then tells whoever stores it to use it at once.
struct Securing {
  Carrier carrier;
  Error expired;
  std::mutex mu;
  std::function<void(Error)> abort;
  bool limit_hit = false;

  Error LimitError() const { return expired ? expired : carrier.limit->Err(); }

  void OnLimit() {
    std::function<void(Error)> a;
    {
      std::lock_guard<std::mutex> l(mu);
      limit_hit = true;
      a = abort;
    }
    if (a) a(LimitError());
  }

  void SetAbort(std::function<void(Error)> a) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!limit_hit) {
        abort = std::move(a);
        return;
      }
    }
    a(LimitError());
  }
};

Result<net::StreamConnPtr> Run(const net::StreamConnPtr& conn, const SecureStep& step,
                               const std::string& host, Time deadline) {
  return std::visit(
      [&](const auto& s) -> Result<net::StreamConnPtr> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SecureNone>) {
          return conn;
        } else if constexpr (std::is_same_v<S, SecureTLS>) {
          return tlsconf::ClientTLS(conn, TLSFor(s, host), deadline);
        } else if constexpr (std::is_same_v<S, SecureFingerprint>) {
          return WithConnDeadline(conn, deadline, [&]() -> Result<net::StreamConnPtr> {
            auto tls = tls13::ClientHandshake(conn, FingerprintFor(s, host));
            if (!tls.ok()) return tls.error();
            return net::StreamConnPtr(std::move(*tls));
          });
        } else {
          const std::string& sni = s.server_name.empty() ? host : s.server_name;
          return realityDial(conn, sni, s.profile, s.public_key, s.short_id, deadline);
        }
      },
      step);
}

}  // namespace

std::string HostOf(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  return hp ? hp->first : address;
}

Result<net::StreamConnPtr> Secure(net::StreamConnPtr conn, const SecureStep& step,
                                  const std::string& host, const rt::ContextPtr& ctx,
                                  Time deadline) {
  if (std::holds_alternative<SecureNone>(step)) return conn;
  // Closing conn is how ctx interrupts a handshake that blocks on it.
  std::function<bool()> unhook;
  if (ctx) unhook = ctx->AfterFunc([conn] { conn->Close(); });
  auto r = Run(conn, step, host, deadline);
  if (unhook && !unhook()) {
    conn->Close();
    return ctx->Err() ? ctx->Err() : ErrClosed;
  }
  if (!r) conn->Close();
  return r;
}

void SecureAsync(Carrier carrier, SecureStep step, std::string host, Error expired,
                 std::function<void(Result<net::StreamConnPtr>)> done) {
  if (std::holds_alternative<SecureNone>(step)) return done(carrier.conn);
  auto st = std::make_shared<Securing>();
  st->carrier = std::move(carrier);
  st->expired = std::move(expired);
  // The limit does not keep the step: the watch does while the handshake waits. done keeps the
  // carrier, whose destruction stops its limit, until the step has ended.
  auto unhook = st->carrier.limit->AfterFunc([weak = std::weak_ptr<Securing>(st)] {
    if (auto self = weak.lock()) self->OnLimit();
  });
  std::function<void(Result<net::StreamConnPtr>)> finish =
      [st, unhook = std::move(unhook), done = std::move(done)](Result<net::StreamConnPtr> r) {
        // A limit that is the caller's own outlives the step: its hook goes with it.
        if (!st->carrier.cancel) unhook();
        done(std::move(r));
      };
  auto own = [finish](Result<std::shared_ptr<tls13::TlsConn>> r) {
    finish(r ? Result<net::StreamConnPtr>(net::StreamConnPtr(std::move(*r)))
             : Result<net::StreamConnPtr>(r.error()));
  };
  net::StreamConnPtr conn = st->carrier.conn;
  st->SetAbort(std::visit(
      [&](const auto& s) -> std::function<void(Error)> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SecureTLS>) {
          return tlsconf::ClientTLSAsync(conn, TLSFor(s, host), finish);
        } else if constexpr (std::is_same_v<S, SecureFingerprint>) {
          return tls13::ClientHandshakeAsync(conn, FingerprintFor(s, host), own);
        } else if constexpr (std::is_same_v<S, SecureReality>) {
          const std::string& sni = s.server_name.empty() ? host : s.server_name;
          return tls13::RealityHandshakeAsync(
              conn, RealityFor(sni, s.profile, s.public_key, s.short_id), own);
        } else {
          return [](Error) {};
        }
      },
      step));
}

Result<net::StreamConnPtr> fingerprintHandshake(const rt::ContextPtr& ctx, net::StreamConnPtr raw,
                                                const std::string& serverName,
                                                const FingerprintProfile& profile) {
  return Secure(std::move(raw), SecureFingerprint{profile}, serverName, ctx, kNoDeadline);
}

}  // namespace nv::transport
