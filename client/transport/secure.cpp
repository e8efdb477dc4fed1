#include <type_traits>

#include "client/tls13/client.h"
#include "client/tlsconf/conn.h"
#include "client/transport/carrier.h"
#include "client/transport/reality.h"
#include "common/net/socket.h"

namespace nv::transport {

namespace {

// The handshake engines block on conn: a deadline on it bounds their I/O.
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

Result<net::StreamConnPtr> Run(const net::StreamConnPtr& conn, const SecureStep& step,
                               const std::string& host, Time deadline) {
  return std::visit(
      [&](const auto& s) -> Result<net::StreamConnPtr> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SecureNone>) {
          return conn;
        } else if constexpr (std::is_same_v<S, SecureTLS>) {
          tlsconf::Settings cfg = s.settings;
          if (cfg.server_name.empty()) cfg.server_name = host;
          if (s.offer_h2 && cfg.next_protos.empty()) cfg.next_protos = {"h2"};
          return tlsconf::ClientTLS(conn, cfg, deadline);
        } else if constexpr (std::is_same_v<S, SecureFingerprint>) {
          return WithConnDeadline(conn, deadline, [&]() -> Result<net::StreamConnPtr> {
            tls13::ClientConfig cfg;
            cfg.profile = s.profile.name;
            cfg.server_name = host;
            cfg.trust = tls13::TrustMode::kSystem;
            auto tls = tls13::ClientHandshake(conn, cfg);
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

Result<net::StreamConnPtr> fingerprintHandshake(const rt::ContextPtr& ctx, net::StreamConnPtr raw,
                                                const std::string& serverName,
                                                const FingerprintProfile& profile) {
  return Secure(std::move(raw), SecureFingerprint{profile}, serverName, ctx, kNoDeadline);
}

}  // namespace nv::transport
