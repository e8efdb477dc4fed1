#include "client/transport/ws.h"

#include "client/transport/carrier.h"
#include "client/transport/ws_conn.h"
#include "client/transport/ws_handshake.h"
#include "common/encoding.h"
#include "common/net/readable_watch.h"
#include "common/net/socket.h"
#include "common/rt/context.h"
#include "common/rt/workers.h"

namespace nv::transport {

namespace {

// One dial, blocking or on the watch: the limit shared by connect, TLS and the opening
// handshake, and the error texts.
struct WsDial {
  std::string address;
  std::string path;
  std::string url;
  rt::Clock* clock;
  rt::ContextPtr ctx;
  rt::CancelFunc cancel;

  WsDial(const WebSocket& ws, const std::string& addr)
      : address(addr), path(ws.Path.empty() ? "/" : ws.Path), clock(ws.clock) {
    const bool secure = ws.HelloID.has_value() || ws.TLSConfig.has_value();
    url = (secure ? "wss://" : "ws://") + address + path;
    std::tie(ctx, cancel) = rt::WithTimeout(rt::Background(), kWsHandshakeTimeout, Clk());
  }
  ~WsDial() { cancel(); }

  rt::Clock& Clk() const { return clock ? *clock : rt::SystemClock(); }

  Error Fail(const Error& cause, const std::string& status) const {
    std::string middle = status.empty() ? "" : " (HTTP " + status + ")";
    return Error::WithCause(cause.Message() + middle + " url=" + url, cause);
  }
  // A step's failure: once the limit has passed, whatever the step saw is the timeout.
  Error Failed(const Error& err) const { return Fail(ctx->IsDone() ? ErrTimeout : err, ""); }

  CarrierOptions Carrier(const WebSocket& ws) const {
    CarrierOptions opts;
    opts.address = address;
    opts.protect = ws.ProtectFn;
    opts.dial = ws.DialFn;
    opts.resolve = Resolution::kSystem;
    opts.clock = clock;
    opts.ctx = ctx;
    return opts;
  }

  // The opening handshake's outcome on conn (carrier under it), unhook the limit's hold on it.
  Result<net::StreamConnPtr> Opened(const net::StreamConnPtr& conn, const WsClientResult& hs,
                                    const std::function<bool()>& unhook) const {
    if (!unhook()) {
      conn->Close();
      return Fail(ErrTimeout, "");
    }
    if (hs.err) {
      conn->Close();
      return Fail(hs.err, hs.had_response ? hs.status : "");
    }
    return net::StreamConnPtr(wsConn::New(conn, WsRole::kClient, hs.leftover, Clk()));
  }
};

SecureStep StepOf(const WebSocket& ws) {
  if (ws.HelloID) return SecureFingerprint{*ws.HelloID};
  if (ws.TLSConfig) return SecureTLS{*ws.TLSConfig};
  return SecureNone{};
}

// The upgrade's answer read as it comes: each wake of the stream reads once what came (a TLS
// stream wakes only for whole records, so that read does not wait), then parks again until the
// head is complete. A stream that cannot park (or holds more input already) is read on a worker.
struct WsAnswer : std::enable_shared_from_this<WsAnswer> {
  std::shared_ptr<WsDial> dial;
  net::StreamConnPtr conn;
  std::string key;
  std::function<bool()> unhook;
  std::function<void(Result<net::StreamConnPtr>)> done;
  HttpHeadReader reader;

  void Park() {
    if (conn->NotifyReadable([self = shared_from_this()] { self->Woken(); })) return;
    rt::Go([self = shared_from_this()] { self->Read(true); });
  }

  // A close wakes the reader too, on the closer's thread and inside the close (the limit's,
  // which holds the limit while it runs): the read that ends the dial goes to the watch.
  void Woken() {
    if (net::ReadableWatch::OnWatchThread()) return Read(false);
    if (net::ReadableWatch::Shared().Post([self = shared_from_this()] { self->Read(false); })) {
      return;
    }
    rt::Go([self = shared_from_this()] { self->Read(true); });
  }

  void Read(bool blocking) {
    uint8_t chunk[4096];
    do {
      auto r = conn->Read(chunk);
      if (auto head = reader.Next({chunk, r.n}, r.err)) return End(std::move(*head));
    } while (blocking);
    Park();
  }

  void End(Result<std::pair<HttpHead, std::string>> head) {
    auto d = std::move(done);
    d(dial->Opened(conn, WsCheckAnswer(std::move(head), key), unhook));
  }
};

}  // namespace

Result<net::StreamConnPtr> WebSocket::Dial(const std::string& address) {
  WsDial d(*this, address);
  auto carrier = DialCarrier(d.Carrier(*this));
  if (!carrier) return d.Failed(carrier.error());
  auto tls = Secure(carrier->conn, StepOf(*this), HostOf(address), d.ctx, kNoDeadline);
  if (!tls) return d.Failed(tls.error());
  net::StreamConnPtr conn = *tls;

  // The opening handshake blocks on the carrier; the limit interrupts it by closing that.
  auto unhook = d.ctx->AfterFunc([c = carrier->conn] { c->Close(); });
  WsClientResult hs = WsClientHandshake(*conn, address, d.path);
  return d.Opened(conn, hs, unhook);
}

void WebSocket::DialAsync(const std::string& address,
                          std::function<void(Result<net::StreamConnPtr>)> done) {
  auto d = std::make_shared<WsDial>(*this, address);
  DialCarrierAsync(d->Carrier(*this), [d, step = StepOf(*this), done = std::move(done)](
                                          Result<Carrier> carrier) mutable {
    if (!carrier) return done(d->Failed(carrier.error()));
    net::StreamConnPtr raw = carrier->conn;
    SecureAsync(
        std::move(*carrier), std::move(step), HostOf(d->address), ErrTimeout,
        [d, raw, done = std::move(done)](Result<net::StreamConnPtr> tls) mutable {
          if (!tls) return done(d->Failed(tls.error()));
          auto a = std::make_shared<WsAnswer>();
          a->dial = d;
          a->conn = *tls;
          a->done = std::move(done);
          a->unhook = d->ctx->AfterFunc([raw] { raw->Close(); });
          auto up = WsUpgradeRequest(d->address, d->path);
          Error err = up ? net::WriteAll(*a->conn, AsBytes(up->request)).err : up.error();
          if (err) return a->End(err);
          a->key = std::move(up->key);
          a->Park();
        });
  });
}

Result<std::unique_ptr<Listener>> WebSocket::Listen(const std::string&) {
  return Error::New("transport: the ws transport has no listening side in the client");
}

}  // namespace nv::transport
