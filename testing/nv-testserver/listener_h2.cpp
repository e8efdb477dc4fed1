/*
 * Accepts HTTP/2 connections that carry one tunnel each, and opens the WebSocket and HTTP/2
 * listeners a flag set asks for. Accept wraps the socket in a CarrierConn; Handshake runs TLS if
 * configured, starts a session, waits for its one POST and returns that stream as the connection.
 * The session and the carrier are tied together on the way, so that closing the carrier later ends
 * the session in order.
 */
#include "testing/nv-testserver/listener_h2.h"

#include <sstream>

#include "client/transport/h2_conn.h"
#include "client/transport/h2_session.h"
#include "testing/nv-testserver/listener_ws.h"

namespace nv::testserver {
namespace {

// Used twice in Handshake: TLS set-up and the wait for the request each get their own ten seconds.
constexpr auto kSetupTimeout = std::chrono::seconds(10);

// The accepted socket as the server loop sees it. The loop closes it when a session ends, which
// for HTTP/2 must not cut off what the session still has queued: once a session runs on it,
// Close hands over to the session's own (draining, bounded) close.
class CarrierConn : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Error Close() override {
    std::shared_ptr<transport::H2Session> s;
    {
      // The session is copied under the lock and closed after it is released, so mu_ is not held
      // while the session shuts down.
      std::lock_guard<std::mutex> l(mu_);
      s = session_;
    }
    if (!s) return inner_->Close();
    s->Close();
    return {};
  }
  void Attach(std::shared_ptr<transport::H2Session> s) {
    std::lock_guard<std::mutex> l(mu_);
    session_ = std::move(s);
  }
  const net::StreamConnPtr& inner() const { return inner_; }

 private:
  std::mutex mu_;
  std::shared_ptr<transport::H2Session> session_;
};

class H2Listener : public Listener {
 public:
  H2Listener(std::unique_ptr<net::TcpListener> l, H2ListenOptions o)
      : l_(std::move(l)), o_(std::move(o)) {
    // o_ is this listener's own copy, so WebSocket listeners built from the same settings are not
    // affected.
    if (o_.tls) o_.tls->next_protos = {"h2"};
  }
  Result<net::StreamConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c.ok()) return c.error();
    return net::StreamConnPtr(std::make_shared<CarrierConn>(*c));
  }
  Result<net::StreamConnPtr> Handshake(net::StreamConnPtr raw) override {
    // The cast is unchecked: raw must come from this class's Accept, which wraps sockets in
    // CarrierConn.
    auto* carrier = static_cast<CarrierConn*>(raw.get());
    net::StreamConnPtr conn = carrier->inner();
    if (o_.tls) {
      auto t = tlsconf::ServerTLS(raw, *o_.tls, Clock_t::now() + kSetupTimeout);
      if (!t.ok()) return t.error();
      conn = *t;
    }
    auto session =
        transport::H2Session::Start(conn, transport::H2Session::Role::kServer, {.max_streams = 1});
    if (!session.ok()) {
      conn->Close();
      return session.error();
    }
    auto s = *session;
    // From here on, closing raw closes the session instead of the socket directly; the failure
    // paths above come before that.
    carrier->Attach(s);
    // A client that never sends its request is dropped after the set-up time.
    auto guard = rt::SystemClock().AfterFunc(kSetupTimeout, [s] { s->Close(); });
    auto stream = s->Accept();
    // Without this the timer would close a working tunnel ten seconds after its session started.
    guard->Stop();
    if (!stream.ok()) {
      s->Close();
      return stream.error();
    }
    if ((*stream)->Header(":method") != "POST") {
      s->Respond(**stream, 405);
      Error e = Errorf("http2: method {} not allowed", (*stream)->Header(":method"));
      s->Close();
      return e;
    }
    if (o_.response_delay < Duration::zero()) {
      // Never answer: hold the connection until the client gives up.
      uint8_t b[1];
      // Request bytes are read and dropped until the read fails, which keeps this thread in
      // Handshake for as long as the client stays.
      while ((*stream)->Read(b).err.ok()) {
      }
      s->Close();
      return Error::New("http2: client gave up waiting for the response header");
    }
    if (o_.response_delay > Duration::zero()) rt::SystemClock().Sleep(o_.response_delay);
    if (Error e = s->Respond(**stream, 200, {{"content-type", "application/octet-stream"}})) {
      s->Close();
      return e;
    }
    // The callback holds the session, which keeps it alive as long as the callback exists, and
    // closing the connection ends the whole session, not just its stream.
    return net::StreamConnPtr(transport::http2Conn::New(
        *stream, [s] { s->Close(); }, raw->LocalAddr(), raw->RemoteAddr(), rt::SystemClock()));
  }
  Error Close() override { return l_->Close(); }
  std::string Kind() const override { return o_.tls ? "h2" : "h2c"; }
  net::Addr Addr() const override { return l_->LocalAddr(); }

 private:
  std::unique_ptr<net::TcpListener> l_;
  H2ListenOptions o_;
};

// Empty parts are dropped, so "a,,b" gives two addresses and an unset flag gives none; spaces are
// kept.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenH2(const std::string& address, H2ListenOptions opts) {
  auto l = net::TcpListener::Listen(address);
  if (!l.ok()) return l.error();
  return std::unique_ptr<Listener>(new H2Listener(std::move(*l), std::move(opts)));
}

Result<std::vector<std::unique_ptr<Listener>>> ListenWeb(
    const WebListenFlags& f, const std::function<Result<tlsconf::ServerSettings>()>& tls) {
  std::optional<tlsconf::ServerSettings> ts;
  if (!f.wss.empty() || !f.h2.empty()) {
    auto t = tls();
    if (!t.ok()) return t.error();
    ts = *t;
  }
  std::vector<std::unique_ptr<Listener>> out;
  // One address that cannot be opened fails the whole call, and the listeners opened before it are
  // destroyed with out.
  auto add = [&](const std::string& addr, Result<std::unique_ptr<Listener>> l) -> Error {
    if (!l.ok()) return Errorf("listen {}: {}", addr, l.error().Message());
    out.push_back(std::move(*l));
    return {};
  };
  for (const auto& a : Split(f.ws)) {
    if (Error e = add(a, ListenWS(a, f.wsPath, std::nullopt))) return e;
  }
  for (const auto& a : Split(f.wss)) {
    if (Error e = add(a, ListenWS(a, f.wsPath, ts))) return e;
  }
  for (const auto& a : Split(f.h2)) {
    if (Error e = add(a, ListenH2(a, {ts, f.h2Delay}))) return e;
  }
  for (const auto& a : Split(f.h2c)) {
    // Leaving out the settings is what makes this h2c, even when ts was filled for the TLS kinds.
    if (Error e = add(a, ListenH2(a, {std::nullopt, f.h2Delay}))) return e;
  }
  return out;
}

}  // namespace nv::testserver
