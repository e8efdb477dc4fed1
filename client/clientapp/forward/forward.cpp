/*
 * Opens tunnels for the TCP port forward and the HTTP CONNECT proxy, reusing the SOCKS set-up with
 * a client that swallows the reply. makeDialTunnel builds a dialler that reaches the current
 * server and passes the raw stream to establishForwardTunnel; the accept loop or the proxy's
 * callback calls it for each connection, and relayCounted then takes over both ends. The Start
 * functions listen on the calling thread, so a failure to listen is returned, and serve from a
 * detached thread, where failures are logged.
 */
#include "client/clientapp/forward/forward.h"

#include <atomic>
#include <thread>

#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/forward/listen.h"
#include "client/clientapp/startup/wiring.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/thread_name.h"
#include "common/rt/workers.h"
#include "common/strings.h"

namespace nv::clientapp {

namespace {

// Stands in for the SOCKS client when the SOCKS set-up serves a forward or the proxy: there is
// nobody to send the SOCKS success reply to, so it goes nowhere.
class NoReplyClient : public net::StreamConn {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  // Claims the whole buffer was taken, because establishSOCKSTunnel fails with a short write when
  // the count is below the reply's size.
  net::IoResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  // Has to succeed: the set-up sets a deadline on its client, clears it at the end, and gives up
  // the tunnel if either call fails.
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
};

std::shared_ptr<const SOCKSShared> SharedOf(const StartupState& st) {
  const Options& o = *st.opts;
  // Filled by position, so the order must follow the fields of SOCKSShared. No session or
  // ready-made cipher is given, unlike in RunSOCKS; without a cipher establishSOCKSTunnel makes
  // one from the key for each tunnel.
  return std::make_shared<const SOCKSShared>(
      SOCKSShared{st.key, st.token, o.networkID, TransportOf(st), st.obfuscator, st.deviceKey,
                  o.replayProtect, st.counters});
}

// The dialler's failure with its likely cause: a sign-in's reads "auth: ...".
std::string HintedDialError(const Error& err) {
  return WithSignInHint(err, err.Message().starts_with("auth: ") ? "auth" : "dial", "");
}

}  // namespace

// Takes over raw: the branch below closes it, and after that establishSOCKSTunnel does on failure,
// so a caller has nothing to close on error.
Result<tunnel::ConnPtr> establishForwardTunnel(net::StreamConnPtr raw, const std::string& target,
                                               const SOCKSShared& shared) {
  if (Error e = raw->SetDeadline(Clock_t::now() + kSOCKSSetupTimeout)) {
    raw->Close();
    return Error::Wrap("set forwarding setup deadline", e);
  }
  NoReplyClient nobody;
  return establishSOCKSTunnel(std::move(raw), nobody, target, shared);
}

TunnelDialer makeDialTunnel(std::shared_ptr<ServerHolder> serverVal,
                            std::shared_ptr<const SOCKSShared> shared) {
  return [serverVal, shared](const std::string& target) -> Result<tunnel::ConnPtr> {
    if (!shared->tr) return Unavailable("the tunnel transport");
    // Load runs at each dial, so a change of server takes effect with the next connection, while
    // the settings in shared stay as captured.
    auto raw = shared->tr->Dial(serverVal->Load());
    if (!raw) return raw.error();
    return establishForwardTunnel(std::move(*raw), target, *shared);
  };
}

TunnelDialer makeDialTunnel(const StartupState& st) {
  return makeDialTunnel(st.activeServer, SharedOf(st));
}

// The relay runs on without the calling thread, which an idle connection would otherwise hold:
// the thread, a pool task with nothing left to do, takes the relay's first turn itself. Both
// ends are closed when the relay ends.
void relayCounted(const tunnel::ConnPtr& conn, const net::StreamConnPtr& local,
                  const std::shared_ptr<tunnel::ByteCounters>& counters) {
  tunnel::RelayStats stats;
  if (counters) stats = tunnel::RelayStats::Counting(counters);
  tunnel::StartRelayHere(conn, local, counters ? &stats : nullptr, [conn, local] {
    conn->Close();
    local->Close();
  });
}

proxy::ConnectFunc makeConnectFn(TunnelDialer dial,
                                 std::shared_ptr<tunnel::ByteCounters> counters) {
  return [dial = std::move(dial), counters](const std::string& target) -> proxy::Connected {
    auto conn = dial(target);
    if (!conn) {
      log::Printf("http-proxy: dial tunnel: {}", HintedDialError(conn.error()));
      return {nullptr, nullptr, conn.error()};
    }
    tunnel::ConnPtr c = *conn;
    // Once the relay has the tunnel, its end closes it: the closer is for the ways out before.
    auto relayed = std::make_shared<std::atomic<bool>>(false);
    return {[c, counters, relayed](net::StreamConnPtr client) {
              // Set before the relay starts, because relayCounted can return while the relay still
              // runs, and the closer would then cut a live tunnel. The flag is on the heap because
              // both callbacks must see the same one.
              relayed->store(true);
              relayCounted(c, client, counters);
            },
            [c, relayed] {
              if (!relayed->load()) c->Close();
            },
            Error()};
  };
}

std::optional<ForwardAddrs> ParseForward(std::string_view s) {
  std::vector<std::string_view> p;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    // A length of npos takes the rest of the string, so the last part is kept even when it is
    // empty.
    p.push_back(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  auto join = [](std::string_view a, std::string_view b) {
    return std::string(a) + ":" + std::string(b);
  };
  if (p.size() == 3) return ForwardAddrs{join("127.0.0.1", p[0]), join(p[1], p[2])};
  if (p.size() == 4) return ForwardAddrs{join(p[0], p[1]), join(p[2], p[3])};
  return std::nullopt;
}

void RunTCPForward(const std::string& localAddr, const std::string& remoteAddr, TunnelDialer dial,
                   std::shared_ptr<tunnel::ByteCounters> counters, const rt::ContextPtr& ctx) {
  auto ln = net::TcpListener::Listen(localAddr);
  if (!ln) {
    log::Printf("forward: listen {}: {}", localAddr, ln.error());
    return;
  }
  ServeTCPForward(std::move(*ln), localAddr, remoteAddr, std::move(dial), std::move(counters), ctx);
}

void ServeTCPForward(std::shared_ptr<net::TcpListener> listener, const std::string& localAddr,
                     const std::string& remoteAddr, TunnelDialer dial,
                     std::shared_ptr<tunnel::ByteCounters> counters, const rt::ContextPtr& ctx) {
  log::Printf("forward: {} → {}", localAddr, remoteAddr);
  auto unhook = ctx->AfterFunc([listener] { listener->Close(); });
  auto shared = std::make_shared<const TunnelDialer>(std::move(dial));
  net::AcceptLoop(
      *listener, ctx,
      [&](std::shared_ptr<net::FdConn> c) {
        // Dialling waits on the network, so it runs on a worker and leaves the accept loop free.
        // The captures are copies because the task can outlive this call.
        rt::Go([client = net::StreamConnPtr(std::move(c)), remoteAddr, shared, counters] {
          auto conn = (*shared)(remoteAddr);
          if (!conn) {
            log::Printf("forward: dial tunnel: {}", HintedDialError(conn.error()));
            client->Close();
            return;
          }
          relayCounted(*conn, client, counters);
        });
      },
      [](const Error& e) { log::Printf("forward: accept: {}", e); });
  unhook();
}

Error StartHTTPProxy(StartupState& st) {
  auto ln = ListenEntryPoint("http-proxy", st.opts->httpProxy);
  if (!ln.ok()) return ln.error();
  // Built here and moved into the thread, so the detached thread does not touch st.
  auto connect = makeConnectFn(makeDialTunnel(st), st.counters);
  std::thread([ln = std::move(*ln), addr = st.opts->httpProxy, connect = std::move(connect)] {
    rt::NameThisThread("nv-http-proxy");
    if (Error e = proxy::ServeHTTPConnect(ln, addr, connect)) log::Printf("http-proxy: {}", e);
  }).detach();
  return {};
}

Error StartForward(StartupState& st) {
  auto spec = ParseForward(st.opts->forward);
  if (!spec) {
    return Errorf("forward: expected format localAddr:remoteHost:remotePort, got {}",
                  GoQuote(st.opts->forward));
  }
  auto ln = ListenEntryPoint("forward", spec->localAddr);
  if (!ln.ok()) return ln.error();
  std::thread([ln = std::move(*ln), spec = *spec, dial = makeDialTunnel(st),
               counters = st.counters] {
    rt::NameThisThread("nv-forward");
    ServeTCPForward(ln, spec.localAddr, spec.target, dial, counters);
  }).detach();
  // Success means the port is listening; this call has not dialled a tunnel yet.
  return {};
}

}  // namespace nv::clientapp
