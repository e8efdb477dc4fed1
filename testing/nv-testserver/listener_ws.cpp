/*
 * Accepts TCP connections and turns each into a WebSocket stream for the tunnel, over TLS when
 * settings were given. Accept returns the raw socket at once, and Handshake does the slow part:
 * TLS if configured, then the upgrade, then the wrapping in a server-role wsConn. Whether tls_
 * holds a value decides both the path taken and the kind reported.
 */
#include "testing/nv-testserver/listener_ws.h"

#include "client/transport/ws_conn.h"
#include "client/transport/ws_handshake.h"

namespace nv::testserver {
namespace {

constexpr auto kSetupTimeout = std::chrono::seconds(10);

class WSListener : public Listener {
 public:
  WSListener(std::unique_ptr<net::TcpListener> l, std::string path,
             std::optional<tlsconf::ServerSettings> tls)
      : l_(std::move(l)), path_(std::move(path)), tls_(std::move(tls)) {
    if (tls_) tls_->next_protos = {"http/1.1"};
  }
  Result<net::StreamConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c.ok()) return c.error();
    return net::StreamConnPtr(*c);
  }
  Result<net::StreamConnPtr> Handshake(net::StreamConnPtr raw) override {
    // One point in time bounds both steps: if TLS takes seven seconds, the upgrade has three left.
    Time deadline = Clock_t::now() + kSetupTimeout;
    net::StreamConnPtr conn = raw;
    if (tls_) {
      auto t = tlsconf::ServerTLS(raw, *tls_, deadline);
      if (!t.ok()) return t.error();
      conn = *t;
    }
    conn->SetDeadline(deadline);
    auto hs = transport::WsServerHandshake(*conn, path_);
    if (hs.err) {
      conn->Close();
      return hs.err;
    }
    conn->SetDeadline(kNoDeadline);
    // leftover holds bytes already read past the upgrade request; without them the connection
    // would miss the start of the client's first frames.
    return net::StreamConnPtr(transport::wsConn::New(conn, transport::WsRole::kServer,
                                                     std::move(hs.leftover), rt::SystemClock()));
  }
  Error Close() override { return l_->Close(); }
  std::string Kind() const override { return tls_ ? "wss" : "ws"; }
  net::Addr Addr() const override { return l_->LocalAddr(); }

 private:
  std::unique_ptr<net::TcpListener> l_;
  std::string path_;
  std::optional<tlsconf::ServerSettings> tls_;
};

}  // namespace

Result<std::unique_ptr<Listener>> ListenWS(const std::string& address, std::string path,
                                           std::optional<tlsconf::ServerSettings> tls) {
  auto l = net::TcpListener::Listen(address);
  if (!l.ok()) return l.error();
  return std::unique_ptr<Listener>(new WSListener(std::move(*l), std::move(path), std::move(tls)));
}

}  // namespace nv::testserver
