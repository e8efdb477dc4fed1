#include "client/transport/ws.h"

#include "client/tlsconf/conn.h"
#include "client/transport/tcp.h"
#include "client/transport/ws_conn.h"
#include "client/transport/ws_handshake.h"
#include "common/net/socket.h"
#include "common/rt/context.h"

namespace nv::transport {

namespace {

std::string HostOf(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  return hp ? hp->first : address;
}

// A TCP connection through the platform hook when one is set, else an ordinary connect with
// the socket-control step. Names go to the system resolver at connect time.
Result<net::StreamConnPtr> DialCarrier(const std::string& address, const net::DialFn& dialFn,
                                       const net::ProtectFn& protectFn, const rt::ContextPtr& ctx) {
  auto platform = net::DialPlatform(dialFn, protectFn, address);
  if (!platform) return platform.error();
  if (*platform) return std::move(*platform);
  net::DialOptions opts;
  opts.control = protectControl(protectFn);
  auto c = net::DialTCP(address, ctx, opts);
  if (!c) return c.error();
  return net::StreamConnPtr(std::move(*c));
}

}  // namespace

Result<net::StreamConnPtr> WebSocket::Dial(const std::string& address) {
  const bool secure = HelloID.has_value() || TLSConfig.has_value();
  const std::string path = Path.empty() ? "/" : Path;
  const std::string url = (secure ? "wss://" : "ws://") + address + path;
  auto fail = [&](const Error& cause, const std::string& status) -> Error {
    std::string middle = status.empty() ? "" : " (HTTP " + status + ")";
    return Error::WithCause(cause.Message() + middle + " url=" + url, cause);
  };

  rt::Clock& clk = clock ? *clock : rt::SystemClock();
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kWsHandshakeTimeout, clk);
  struct CancelOnExit {
    rt::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto raw = DialCarrier(address, DialFn, ProtectFn, ctx);
  if (!raw) return fail(ctx->IsDone() ? ErrTimeout : raw.error(), "");
  net::StreamConnPtr conn = *raw;
  // Every blocking step below runs on raw; the time limit interrupts it by closing raw.
  auto unhook = ctx->AfterFunc([c = *raw] { c->Close(); });

  if (HelloID) {
    auto tls = fingerprintHandshake(rt::Background(), conn, HostOf(address), *HelloID);
    if (!tls) {
      unhook();
      return fail(ctx->IsDone() ? ErrTimeout : tls.error(), "");
    }
    conn = *tls;
  } else if (TLSConfig) {
    tlsconf::Settings cfg = *TLSConfig;
    if (cfg.server_name.empty()) cfg.server_name = HostOf(address);
    auto tls = tlsconf::ClientTLS(conn, cfg, kNoDeadline);
    if (!tls) {
      unhook();
      return fail(ctx->IsDone() ? ErrTimeout : tls.error(), "");
    }
    conn = *tls;
  }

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
