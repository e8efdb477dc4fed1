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

namespace {

CarrierOptions RealityCarrier(const Reality& r, const std::string& address) {
  CarrierOptions opts;
  opts.address = address;
  opts.protect = r.ProtectFn;
  opts.dial = r.DialFn;
  opts.resolve = Resolution::kHost;
  opts.limit = kRealityConnectTimeout;
  opts.clock = r.clock;
  opts.keepalive = kKeepalivePeriod;
  return opts;
}

// The profile the handshake imitates and its step; an unknown profile is the caller's
// configuration error, reported as the lookup gives it.
Result<SecureReality> RealityStep(const Reality& r) {
  const std::string profile = r.Fingerprint.empty() ? "chrome" : r.Fingerprint;
  auto fp = fingerprintProfile(profile);
  if (!fp) return fp.error();
  return SecureReality{profile, r.ServerName, r.PublicKey, r.ShortID};
}

}  // namespace

Result<net::StreamConnPtr> Reality::Dial(const std::string& address) {
  auto carrier = DialCarrier(RealityCarrier(*this, address));
  if (!carrier) return carrier.error();
  net::StreamConnPtr conn = carrier->conn;
  // The connect's limit ends here: the handshake has its own.
  carrier->cancel();

  auto step = RealityStep(*this);
  if (!step) {
    conn->Close();
    return step.error();
  }
  auto tls = Secure(conn, *step, HostOf(address), nullptr,
                    Clock_t::now() + kRealityHandshakeTimeout);
  if (!tls) return Error::Wrap("reality", tls.error());
  return std::move(*tls);
}

void Reality::DialAsync(const std::string& address,
                        std::function<void(Result<net::StreamConnPtr>)> done) {
  DialCarrierAsync(
      RealityCarrier(*this, address),
      [step = RealityStep(*this), host = HostOf(address), clk = clock,
       done = std::move(done)](Result<Carrier> c) mutable {
        if (!c) return done(c.error());
        // The connect's limit ends here: the handshake has its own, on the same clock.
        c->cancel();
        if (!step) {
          c->conn->Close();
          return done(step.error());
        }
        std::tie(c->limit, c->cancel) = rt::WithTimeout(
            rt::Background(), kRealityHandshakeTimeout, clk ? *clk : rt::SystemClock());
        // Dial's deadline on the socket ends the handshake in the record layer's read, which
        // the engine reports as a failed handshake: the limit's end says the same.
        SecureAsync(std::move(*c), std::move(*step), host, Error::Wrap("tls handshake", ErrTimeout),
                    [done = std::move(done)](Result<net::StreamConnPtr> tls) {
                      if (!tls) return done(Error::Wrap("reality", tls.error()));
                      done(std::move(*tls));
                    });
      });
}

Result<std::unique_ptr<Listener>> Reality::Listen(const std::string&) {
  return Error::New("transport: the REALITY client cannot listen");
}

}  // namespace nv::transport
