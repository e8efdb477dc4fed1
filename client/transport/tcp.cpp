#include "client/transport/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "client/tlsconf/conn.h"
#include "client/transport/resolve.h"
#include "common/net/socket.h"
#include "common/rt/context.h"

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

Result<net::StreamConnPtr> TCP::Dial(const std::string& address) {
  // Resolution runs before the time limit starts, under its own limits.
  std::string target = resolveAddr(address);

  rt::Clock& clk = clock ? *clock : rt::SystemClock();
  Duration limit = DialTimeout > Duration::zero() ? DialTimeout : kDefaultDialTimeout;
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), limit, clk);
  struct CancelOnExit {
    rt::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  net::StreamConnPtr conn;
  auto platform = net::DialPlatform(DialFn, ProtectFn, target);
  if (!platform) return platform.error();
  if (*platform) {
    conn = std::move(*platform);
  } else {
    net::DialOptions opts;
    opts.control = protectControl(ProtectFn);
    // The keepalive setKeepalive gives, set with the socket's other options before the connect.
    opts.keepalive_period = kKeepalivePeriod;
    auto c = net::DialTCP(target, ctx, opts);
    if (!c) return c.error();
    conn = std::move(*c);
  }

  // A connect that finished just as the limit ran out still counts as too late.
  if (ctx->IsDone()) {
    conn->Close();
    return ctx->Err();
  }
  if (!TLSConfig) return conn;

  tlsconf::Settings cfg = *TLSConfig;
  if (cfg.server_name.empty()) {
    auto hp = net::SplitHostPort(address);
    cfg.server_name = hp ? hp->first : address;
  }
  // The handshake gets what is left of the same limit, as a deadline on the socket.
  Time deadline = Clock_t::now() + (ctx->Deadline() - clk.Now());
  auto tls = tlsconf::ClientTLS(conn, cfg, deadline);
  if (!tls) {
    conn->Close();
    return tls.error();
  }
  return std::move(*tls);
}

Result<std::unique_ptr<Listener>> TCP::Listen(const std::string& address) {
  if (TLSConfig) return Error::New("transport: TLS settings of a client cannot listen");
  auto l = net::TcpListener::Listen(address);
  if (!l) return l.error();
  return std::unique_ptr<Listener>(std::make_unique<TcpListenerAdapter>(std::move(*l)));
}

}  // namespace nv::transport
