#include "client/transport/http2.h"

#include "client/transport/carrier.h"
#include "client/transport/h2_conn.h"
#include "client/transport/h2_session.h"

namespace nv::transport {

Result<net::StreamConnPtr> HTTP2::dialRaw(const rt::ContextPtr& ctx,
                                          const std::string& address) const {
  CarrierOptions opts;
  opts.address = address;
  opts.protect = ProtectFn;
  opts.dial = DialFn;
  opts.resolve = Resolution::kSystem;
  opts.limit = kHTTP2HandshakeTimeout;
  opts.clock = clock;
  opts.ctx = ctx;
  auto carrier = DialCarrier(opts);
  if (!carrier) return carrier.error();
  return carrier->conn;
}

Result<net::StreamConnPtr> HTTP2::dialTLS(const rt::ContextPtr& ctx, const std::string& address,
                                          const tlsconf::Settings& settings) const {
  auto raw = dialRaw(ctx, address);
  if (!raw) return raw.error();
  return Secure(*raw, SecureTLS{settings, true}, HostOf(address), ctx, kNoDeadline);
}

Result<net::StreamConnPtr> HTTP2::Dial(const std::string& address) {
  const bool secure = HelloID.has_value() || TLSConfig.has_value();
  const std::string path = Path.empty() ? "/" : Path;
  const std::string url = (secure ? "https://" : "http://") + address + path;
  rt::Clock& clk = clock ? *clock : rt::SystemClock();
  Duration limit = HandshakeTimeout > Duration::zero() ? HandshakeTimeout : kHTTP2HandshakeTimeout;

  // The request's context: cancelled by the clean-up, or when the handshake time runs out.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), limit, clk);
  std::shared_ptr<H2Session> session;
  auto cleanup = [cancel = cancel, &session] {
    cancel();
    if (session) session->Close();
  };
  auto fail = [&](const Error& cause) -> Error {
    bool timedOut = ctx->IsDone() && ctx->Err().Is(ErrDeadlineExceeded);
    cleanup();
    if (timedOut) {
      return Error::WithCause("http2: handshake timeout: " + ErrDeadlineExceeded.Message(),
                              ErrDeadlineExceeded);
    }
    return Error::WithCause("Post \"" + url + "\": " + cause.Message(), cause);
  };

  Result<net::StreamConnPtr> carrier = Error::New("unreachable");
  if (HelloID) {
    carrier = dialRaw(ctx, address);
    if (carrier) carrier = fingerprintHandshake(ctx, *carrier, HostOf(address), *HelloID);
  } else if (TLSConfig) {
    carrier = dialTLS(ctx, address, *TLSConfig);
  } else {
    carrier = dialRaw(ctx, address);
  }
  if (!carrier) return fail(carrier.error());

  auto started = H2Session::Start(*carrier, H2Session::Role::kClient);
  if (!started) {
    (*carrier)->Close();
    return fail(started.error());
  }
  session = *started;
  // From here the time limit ends the dial by ending the session.
  auto unhook = ctx->AfterFunc([s = session] { s->Close(); });
  auto stream = session->Request({{":method", "POST"},
                                  {":scheme", secure ? "https" : "http"},
                                  {":authority", address},
                                  {":path", path},
                                  {"content-type", "application/octet-stream"},
                                  {"cache-control", "no-cache"}});
  Result<int> status = stream ? session->AwaitResponse(**stream) : Result<int>(stream.error());
  if (!unhook() || !status) {
    return fail(status ? ErrDeadlineExceeded : status.error());
  }
  if (*status != 200) {
    cleanup();
    return Errorf("http2: server returned {}", *status);
  }
  // The limit's timer is done with; the connection's clean-up ends the session.
  cancel();
  auto onClose = [s = session] { s->Close(); };
  return net::StreamConnPtr(http2Conn::New(*stream, onClose, h2cAddr(""), h2cAddr(address), clk));
}

Result<std::unique_ptr<Listener>> HTTP2::Listen(const std::string&) {
  return Error::New("transport: the http2 transport has no listening side in the client");
}

}  // namespace nv::transport
