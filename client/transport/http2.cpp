#include "client/transport/http2.h"

#include "client/transport/carrier.h"
#include "client/transport/h2_conn.h"
#include "client/transport/h2_session.h"

namespace nv::transport {

namespace {

// One dial as steps, each waiting without a thread: the carrier's connect on the watch, the
// securing step's handshake on the carrier's readiness, the session's preface and SETTINGS
// (sent by its sender, read by a reader parked on the carrier), the request, and the wait for
// the response header, which the session's reader wakes. The request's time limit runs across
// all of them; its end closes whatever is under way.
struct H2Dial : std::enable_shared_from_this<H2Dial> {
  std::string address;
  std::string path;
  std::string url;
  bool secure = false;
  rt::Clock& clk;
  rt::ContextPtr ctx;
  rt::CancelFunc cancel;
  std::shared_ptr<H2Session> session;
  std::function<bool()> unhook;
  std::function<void(Result<net::StreamConnPtr>)> done;

  H2Dial(const HTTP2& t, const std::string& addr)
      : address(addr),
        path(t.Path.empty() ? "/" : t.Path),
        secure(t.HelloID.has_value() || t.TLSConfig.has_value()),
        clk(t.clock ? *t.clock : rt::SystemClock()) {
    url = (secure ? "https://" : "http://") + address + path;
    Duration limit =
        t.HandshakeTimeout > Duration::zero() ? t.HandshakeTimeout : kHTTP2HandshakeTimeout;
    // The request's context: cancelled by the clean-up, or when the handshake time runs out.
    std::tie(ctx, cancel) = rt::WithTimeout(rt::Background(), limit, clk);
  }

  void Cleanup() {
    cancel();
    if (session) session->Close();
  }

  // A step's failure, as the request reports it: once the limit has passed, the limit.
  Error Failed(const Error& cause) {
    bool timedOut = ctx->IsDone() && ctx->Err().Is(ErrDeadlineExceeded);
    Cleanup();
    if (timedOut) {
      return Error::WithCause("http2: handshake timeout: " + ErrDeadlineExceeded.Message(),
                              ErrDeadlineExceeded);
    }
    return Error::WithCause("Post \"" + url + "\": " + cause.Message(), cause);
  }

  void End(Result<net::StreamConnPtr> r) {
    auto d = std::move(done);
    d(std::move(r));
  }

  // The carrier is up: the securing step follows under the request's limit alone, as the
  // connect's own limit ends with the connect.
  void Dialled(Carrier c, SecureStep step) {
    if (c.cancel) c.cancel();
    c.cancel = nullptr;
    c.limit = ctx;
    SecureAsync(std::move(c), std::move(step), HostOf(address), Error(),
                [self = shared_from_this()](Result<net::StreamConnPtr> conn) {
                  if (!conn) return self->End(self->Failed(conn.error()));
                  self->Open(std::move(*conn));
                });
  }

  void Open(net::StreamConnPtr carrier) {
    auto started = H2Session::Start(carrier, H2Session::Role::kClient);
    if (!started) {
      carrier->Close();
      return End(Failed(started.error()));
    }
    session = *started;
    // From here the time limit ends the dial by ending the session.
    unhook = ctx->AfterFunc([s = session] { s->Close(); });
    auto stream = session->Request({{":method", "POST"},
                                    {":scheme", secure ? "https" : "http"},
                                    {":authority", address},
                                    {":path", path},
                                    {"content-type", "application/octet-stream"},
                                    {"cache-control", "no-cache"}});
    if (!stream) return Answered(nullptr, stream.error());
    session->AwaitResponseAsync(*stream,
                                [self = shared_from_this(), s = *stream](Result<int> status) {
                                  self->Answered(s, std::move(status));
                                });
  }

  void Answered(const std::shared_ptr<H2Stream>& stream, Result<int> status) {
    if (!unhook() || !status) {
      return End(Failed(status ? ErrDeadlineExceeded : status.error()));
    }
    if (*status != 200) {
      Cleanup();
      return End(Errorf("http2: server returned {}", *status));
    }
    // The limit's timer is done with; the connection's clean-up ends the session.
    cancel();
    auto onClose = [s = session] { s->Close(); };
    End(net::StreamConnPtr(
        http2Conn::New(stream, onClose, h2cAddr(""), h2cAddr(address), clk)));
  }
};

SecureStep StepOf(const HTTP2& t) {
  if (t.HelloID) return SecureFingerprint{*t.HelloID};
  if (t.TLSConfig) return SecureTLS{*t.TLSConfig, true};
  return SecureNone{};
}

}  // namespace

CarrierOptions HTTP2::carrier(const rt::ContextPtr& ctx, const std::string& address) const {
  CarrierOptions opts;
  opts.address = address;
  opts.protect = ProtectFn;
  opts.dial = DialFn;
  opts.resolve = Resolution::kSystem;
  opts.limit = kHTTP2HandshakeTimeout;
  opts.clock = clock;
  opts.ctx = ctx;
  return opts;
}

Result<net::StreamConnPtr> HTTP2::Dial(const std::string& address) {
  return WaitForDial([&](auto done) { DialAsync(address, std::move(done)); });
}

void HTTP2::DialAsync(const std::string& address,
                      std::function<void(Result<net::StreamConnPtr>)> done) {
  auto d = std::make_shared<H2Dial>(*this, address);
  d->done = std::move(done);
  DialCarrierAsync(carrier(d->ctx, address), [d, step = StepOf(*this)](Result<Carrier> c) mutable {
    if (!c) return d->End(d->Failed(c.error()));
    d->Dialled(std::move(*c), std::move(step));
  });
}

Result<std::unique_ptr<Listener>> HTTP2::Listen(const std::string&) {
  return Error::New("transport: the http2 transport has no listening side in the client");
}

}  // namespace nv::transport
