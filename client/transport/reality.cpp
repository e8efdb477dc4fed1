#include "client/transport/reality.h"

#include "client/tls13/reality.h"
#include "client/transport/carrier.h"
#include "client/transport/tcp.h"
#include "client/transport/ws_h2_fingerprint.h"
#include "common/net/socket.h"

namespace nv::transport {

std::shared_ptr<Reality> NewRealityClient(std::vector<uint8_t> publicKey,
                                          const std::array<uint8_t, 8>& shortID,
                                          std::string serverName, std::string fingerprint) {
  auto r = std::make_shared<Reality>();
  r->PublicKey = std::move(publicKey);
  r->ShortID = shortID;
  r->ServerName = std::move(serverName);
  r->Fingerprint = std::move(fingerprint);
  return r;
}

tls13::RealityConfig RealityFor(const std::string& serverName, const std::string& profile,
                                const std::vector<uint8_t>& publicKey,
                                const std::array<uint8_t, 8>& shortID) {
  tls13::RealityConfig cfg;
  cfg.server_name = serverName;
  cfg.fingerprint = profile;
  cfg.public_key = tls13::Bytes(publicKey.begin(), publicKey.end());
  cfg.short_id = shortID;
  return cfg;
}

Result<net::StreamConnPtr> realityDial(net::StreamConnPtr conn, const std::string& serverName,
                                       const std::string& profile,
                                       const std::vector<uint8_t>& publicKey,
                                       const std::array<uint8_t, 8>& shortID, Time deadline) {
  // The blocking driver waits on conn, so its deadline is the handshake's time limit.
  if (Error e = conn->SetDeadline(deadline)) return e;
  auto tls = tls13::RealityHandshake(conn, RealityFor(serverName, profile, publicKey, shortID));
  if (!tls) return tls.error();
  if (Error e = conn->SetDeadline(Time{})) return e;
  return net::StreamConnPtr(std::move(*tls));
}

Result<net::StreamConnPtr> Reality::Dial(const std::string& address) {
  CarrierOptions opts;
  opts.address = address;
  opts.protect = ProtectFn;
  opts.dial = DialFn;
  opts.resolve = Resolution::kHost;
  opts.limit = kRealityConnectTimeout;
  opts.keepalive = kKeepalivePeriod;
  auto carrier = DialCarrier(opts);
  if (!carrier) return carrier.error();
  net::StreamConnPtr conn = carrier->conn;
  // The connect's limit ends here: the handshake has its own.
  carrier->cancel();

  // An unknown profile is the caller's configuration error, reported as the lookup gives it.
  const std::string profile = Fingerprint.empty() ? "chrome" : Fingerprint;
  auto fp = fingerprintProfile(profile);
  if (!fp) {
    conn->Close();
    return fp.error();
  }
  auto tls = Secure(conn, SecureReality{profile, ServerName, PublicKey, ShortID},
                    HostOf(address), nullptr, Clock_t::now() + kRealityHandshakeTimeout);
  if (!tls) return Error::Wrap("reality", tls.error());
  return std::move(*tls);
}

Result<std::unique_ptr<Listener>> Reality::Listen(const std::string&) {
  return Error::New("transport: the REALITY client cannot listen");
}

}  // namespace nv::transport
