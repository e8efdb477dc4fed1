#include "client/transport/ws.h"

#include "client/transport/carrier.h"
#include "client/transport/ws_conn.h"
#include "client/transport/ws_handshake.h"
#include "common/rt/context.h"

namespace nv::transport {

Result<net::StreamConnPtr> WebSocket::Dial(const std::string& address) {
  const bool secure = HelloID.has_value() || TLSConfig.has_value();
  const std::string path = Path.empty() ? "/" : Path;
  const std::string url = (secure ? "wss://" : "ws://") + address + path;
  auto fail = [&](const Error& cause, const std::string& status) -> Error {
    std::string middle = status.empty() ? "" : " (HTTP " + status + ")";
    return Error::WithCause(cause.Message() + middle + " url=" + url, cause);
  };

  rt::Clock& clk = clock ? *clock : rt::SystemClock();
  // Connect, TLS and the opening handshake share one limit.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kWsHandshakeTimeout, clk);
  struct CancelOnExit {
    rt::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  CarrierOptions opts;
  opts.address = address;
  opts.protect = ProtectFn;
  opts.dial = DialFn;
  opts.resolve = Resolution::kSystem;
  opts.clock = clock;
  opts.ctx = ctx;
  auto carrier = DialCarrier(opts);
  if (!carrier) return fail(ctx->IsDone() ? ErrTimeout : carrier.error(), "");

  SecureStep step = SecureNone{};
  if (HelloID) {
    step = SecureFingerprint{*HelloID};
  } else if (TLSConfig) {
    step = SecureTLS{*TLSConfig};
  }
  auto tls = Secure(carrier->conn, step, HostOf(address), ctx, kNoDeadline);
  if (!tls) return fail(ctx->IsDone() ? ErrTimeout : tls.error(), "");
  net::StreamConnPtr conn = *tls;

  // The opening handshake blocks on the carrier; the limit interrupts it by closing that.
  auto unhook = ctx->AfterFunc([c = carrier->conn] { c->Close(); });
  WsClientResult hs = WsClientHandshake(*conn, address, path);
  bool in_time = unhook();
  if (!in_time) {
    conn->Close();
    return fail(ErrTimeout, "");
  }
  if (hs.err) {
    conn->Close();
    return fail(hs.err, hs.had_response ? hs.status : "");
  }
  return net::StreamConnPtr(wsConn::New(conn, WsRole::kClient, std::move(hs.leftover), clk));
}

Result<std::unique_ptr<Listener>> WebSocket::Listen(const std::string&) {
  return Error::New("transport: the ws transport has no listening side in the client");
}

}  // namespace nv::transport
