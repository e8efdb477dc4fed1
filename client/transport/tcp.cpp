/*
 * Dials TCP connections, adds a TLS handshake when TLS settings are present, and offers a plain
 * listener. The waiting and the callback dial build the same carrier options, so hooks, clock,
 * time limit and keepalive agree between them. Each connects first, returns that connection at
 * once without TLS settings, and otherwise hands it to the handshake with what remains of the
 * limit.
 */
#include "client/transport/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "client/transport/carrier.h"
#include "common/net/socket.h"

namespace nv::transport {

namespace {

class TcpListenerAdapter : public Listener {
 public:
  explicit TcpListenerAdapter(std::unique_ptr<net::TcpListener> l) : l_(std::move(l)) {}
  Result<net::StreamConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c) return c.error();
    return net::StreamConnPtr(std::move(*c));
  }
  Error Close() override { return l_->Close(); }
  net::Addr Addr() const override { return l_->LocalAddr(); }

 private:
  std::unique_ptr<net::TcpListener> l_;
};

}  // namespace

void setKeepalive(net::StreamConn& conn) {
  auto* fc = dynamic_cast<net::FdConn*>(&conn);
  if (fc == nullptr) return;
  int fd = fc->Fd();
  int one = 1;
  // These socket options take whole seconds in an int, so a period below one second would be cut
  // to 0.
  int secs =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kKeepalivePeriod).count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

std::function<Error(int fd)> protectControl(net::ProtectFn protectFn) {
  return [protectFn = std::move(protectFn)](int fd) -> Error {
    if (protectFn && !protectFn(fd)) {
      return Errorf("protect fd {} failed", static_cast<unsigned>(fd));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return {};
  };
}

namespace {

CarrierOptions TCPCarrier(const TCP& t, const std::string& address) {
  CarrierOptions opts;
  opts.address = address;
  opts.protect = t.ProtectFn;
  opts.dial = t.DialFn;
  opts.resolve = Resolution::kHost;
  // A limit of 3 s is kept as given; 0 or a negative value becomes the default of 20 s.
  opts.limit = t.DialTimeout > Duration::zero() ? t.DialTimeout : kDefaultDialTimeout;
  opts.clock = t.clock;
  opts.keepalive = kKeepalivePeriod;
  return opts;
}

}  // namespace

Result<net::StreamConnPtr> TCP::Dial(const std::string& address) {
  auto carrier = DialCarrier(TCPCarrier(*this, address));
  if (!carrier) return carrier.error();
  if (!TLSConfig) return carrier->conn;
  // The handshake gets what is left of the same limit, as a deadline on the socket.
  rt::Clock& clk = clock ? *clock : rt::SystemClock();
  // The limit runs on clk, which may be a fake clock, while the socket deadline is a Clock_t time.
  // Only the remaining duration is carried across: with a 20 s limit and 5 s spent connecting, the
  // deadline is 15 s from now.
  Time deadline = Clock_t::now() + (carrier->limit->Deadline() - clk.Now());
  return Secure(carrier->conn, SecureTLS{*TLSConfig}, HostOf(address), nullptr, deadline);
}

void TCP::DialAsync(const std::string& address,
                    std::function<void(Result<net::StreamConnPtr>)> done) {
  // The callback holds its own copies of the TLS settings and the host instead of this, so
  // changing TLSConfig after the call does not affect a dial already under way.
  DialCarrierAsync(
      TCPCarrier(*this, address),
      [tls = TLSConfig, host = HostOf(address), done = std::move(done)](Result<Carrier> c) mutable {
        if (!c) return done(c.error());
        if (!tls) return done(c->conn);
        // What is left of the limit bounds the handshake; Dial's deadline on the socket ends it
        // with the timeout error, which the limit's end gives here too.
        SecureAsync(std::move(*c), SecureTLS{std::move(*tls)}, host, ErrTimeout, std::move(done));
      });
}

Result<std::unique_ptr<Listener>> TCP::Listen(const std::string& address) {
  if (TLSConfig) return Error::New("transport: TLS settings of a client cannot listen");
  auto l = net::TcpListener::Listen(address);
  if (!l) return l.error();
  return std::unique_ptr<Listener>(std::make_unique<TcpListenerAdapter>(std::move(*l)));
}

}  // namespace nv::transport
