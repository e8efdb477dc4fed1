/*
 * Turns each connection accepted by the local TCP forward or the HTTP CONNECT proxy into one
 * tunnel connection and joins the two. An accept loop leads to OpenDoor, which gives client and
 * target to a TunnelOpener; the opener's callback passes the tunnel or the error to FinishOnWatch
 * with the door, whose overrides supply the log line, the refusal and the hand-over.
 * makeOpenTunnel picks between a set-up that waits on the watch and a blocking dialler on a
 * worker. Set-ups share one const SOCKSShared and the byte counters, and load the server address
 * afresh.
 */
#include "client/clientapp/localproxy/forward.h"

#include <thread>

#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/localproxy/listen.h"
#include "client/clientapp/localproxy/socks_setup.h"
#include "client/clientapp/startup/wiring.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/thread_name.h"
#include "common/rt/workers.h"
#include "common/strings.h"

namespace nv::clientapp {

namespace {

// The values match SOCKSShared's fields by position, so a field added or moved there must be
// mirrored here. st.opts must already be set.
std::shared_ptr<const SOCKSShared> SharedOf(const StartupState& st) {
  const Options& o = *st.opts;
  return std::make_shared<const SOCKSShared>(
      SOCKSShared{st.key, st.token, o.networkID, TransportOf(st), st.obfuscator, st.deviceKey,
                  o.replayProtect, st.counters});
}

// The dialler's failure with its likely cause: a sign-in's reads "auth: ...".
std::string HintedDialError(const Error& err) {
  // The stage is read from the error's text: "auth: token rejected" is hinted as "auth", "dial tcp
  // down:1: connection refused" as "dial". Changing the set-up's "auth: " prefix would change the
  // hint.
  return WithSignInHint(err, err.Message().starts_with("auth: ") ? "auth" : "dial", "");
}

// The forward's door: its client hears nothing, the tunnel's bytes are its answer.
class ForwardDoor : public Door {
 public:
  std::string FailureLine(SetupStage, const Error& err) override {
    return fmt::format("forward: dial tunnel: {}", HintedDialError(err));
  }
};

// The HTTP proxy's door: 502 for a tunnel that did not open, 200 with the hand-over.
class HTTPDoor : public Door {
 public:
  explicit HTTPDoor(proxy::Request req) : req_(std::move(req)) {}
  std::string FailureLine(SetupStage, const Error& err) override {
    return fmt::format("http-proxy: dial tunnel: {}", HintedDialError(err));
  }
  void Refused(const Error&) override { proxy::AnswerFailed(*req_.client); }
  // Moves req_.rest out, so a door can hand over once.
  net::StreamConnPtr HandOver(net::StreamConnPtr client) override {
    return proxy::AnswerOpened(std::move(client), std::move(req_.rest));
  }
  // The reference is good only while the door lives.
  const proxy::Request& Req() const { return req_; }

 private:
  proxy::Request req_;
};

// Opens client's tunnel to target through open and serves it through door until the relay ends.
void OpenDoor(const TunnelOpener& open, std::string_view what, net::StreamConnPtr client,
              const std::string& target, std::shared_ptr<Door> door,
              std::shared_ptr<tunnel::ByteCounters> counters) {
  // The callback may run after this function has returned, on another thread, so it holds copies
  // of the target and of the shared pointers to client, door and counters.
  open(client, what, target,
       [client, target, door, counters](Result<tunnel::ConnPtr> conn) {
         FinishOnWatch(client, target, door, SetupStage::kEstablish, std::move(conn), nullptr,
                       counters, "");
       });
}

}  // namespace

Result<tunnel::ConnPtr> establishForwardTunnel(net::StreamConnPtr raw, const std::string& target,
                                               const SOCKSShared& shared) {
  QuietClient nobody;
  return establishSOCKSTunnel(std::move(raw), nobody, target, shared);
}

TunnelDialer makeDialTunnel(std::shared_ptr<ServerHolder> serverVal,
                            std::shared_ptr<const SOCKSShared> shared) {
  return [serverVal, shared](const std::string& target) -> Result<tunnel::ConnPtr> {
    // A missing transport becomes an error of each call, which the door then reports like any
    // failed dial.
    if (!shared->tr) return Unavailable("the tunnel transport");
    QuietClient nobody;
    SetupStage stage;
    return setUpTunnel(serverVal->Load(), target, *shared, nobody, stage, /*watchSignIn=*/false);
  };
}

TunnelDialer makeDialTunnel(const StartupState& st) {
  return makeDialTunnel(st.activeServer, SharedOf(st));
}

TunnelOpener openOnWorker(TunnelDialer dial) {
  // The dialler sits behind a shared pointer so that each worker's task co-owns it and can finish
  // even if the opener is gone.
  return [dial = std::make_shared<const TunnelDialer>(std::move(dial))](
             const net::StreamConnPtr& client, std::string_view what, const std::string& target,
             std::function<void(Result<tunnel::ConnPtr>)> done) {
    GoOpen(client, what, [dial, target, done = std::move(done)] { done((*dial)(target)); });
  };
}

TunnelOpener makeOpenTunnel(std::shared_ptr<ServerHolder> serverVal,
                            std::shared_ptr<const SOCKSShared> shared, rt::Clock& clock) {
  // The null test must come first, as the second dereferences tr. Without a transport the worker
  // path is taken too, and its dialler reports the error through done.
  if (!shared->tr || !shared->tr->DialsWithoutWaiting()) {
    return openOnWorker(makeDialTunnel(std::move(serverVal), std::move(shared)));
  }
  // The clock is held by bare pointer, so it must outlive the opener and the set-ups it started.
  return [serverVal, shared, clock = &clock](const net::StreamConnPtr&, std::string_view,
                                              const std::string& target,
                                              std::function<void(Result<tunnel::ConnPtr>)> done) {
    // The quiet client is on the heap here, unlike in makeDialTunnel, because the set-up goes on
    // after this call returns.
    setUpTunnelAsync(serverVal->Load(), target, shared, std::make_shared<WatchedQuietClient>(),
                     *clock, /*watchSignIn=*/false,
                     [done = std::move(done)](SetupStage, Result<tunnel::ConnPtr> conn) {
                       done(std::move(conn));
                     });
  };
}

TunnelOpener makeOpenTunnel(const StartupState& st) {
  return makeOpenTunnel(st.activeServer, SharedOf(st));
}

proxy::OpenFunc makeOpenFn(TunnelOpener open, std::shared_ptr<tunnel::ByteCounters> counters) {
  auto shared = std::make_shared<const TunnelOpener>(std::move(open));
  return [shared, counters](proxy::Request req) {
    auto door = std::make_shared<HTTPDoor>(std::move(req));
    // req has been moved into the door, so client and target are read back from there; the local
    // door pointer keeps r valid through the call.
    const proxy::Request& r = door->Req();
    OpenDoor(*shared, "http-proxy", r.client, r.target, door, counters);
  };
}

std::optional<ForwardAddrs> ParseForward(std::string_view s) {
  std::vector<std::string_view> p;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    // With no colon left the count is npos, which takes the rest. After a trailing colon, start
    // equals the length and the last piece is empty, which substr allows.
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

void RunTCPForward(const std::string& localAddr, const std::string& remoteAddr, TunnelOpener open,
                   std::shared_ptr<tunnel::ByteCounters> counters, const rt::ContextPtr& ctx) {
  auto ln = net::TcpListener::Listen(localAddr, net::ListenFor::kRelays);
  if (!ln) {
    log::Printf("forward: listen {}: {}", localAddr, ln.error());
    return;
  }
  ServeTCPForward(std::move(*ln), localAddr, remoteAddr, std::move(open), std::move(counters), ctx);
}

void ServeTCPForward(std::shared_ptr<net::TcpListener> listener, const std::string& localAddr,
                     const std::string& remoteAddr, TunnelOpener open,
                     std::shared_ptr<tunnel::ByteCounters> counters, const rt::ContextPtr& ctx) {
  // Written when the listener is already bound, so whoever sees this line can connect; the tests
  // wait for it.
  log::Printf("forward: {} → {}", localAddr, remoteAddr);
  // Closing the listener when ctx is done stops new connections. The hook holds its own reference
  // to the listener, and is removed once the accept loop has ended.
  auto unhook = ctx->AfterFunc([listener] { listener->Close(); });
  net::AcceptOnWatch(
      *listener, ctx,
      [&](std::shared_ptr<net::FdConn> c) {
        OpenDoor(open, "forward", std::move(c), remoteAddr, std::make_shared<ForwardDoor>(),
                 counters);
      },
      [](const Error& e) { log::Printf("forward: accept: {}", e); });
  unhook();
}

// Binding happens on the caller's thread so that a failure can be returned to the start-up. The
// detached thread owns its listener, address and opener and does not touch st.
Error StartHTTPProxy(StartupState& st) {
  auto ln = ListenEntryPoint("http-proxy", st.opts->httpProxy);
  if (!ln.ok()) return ln.error();
  auto open = makeOpenFn(makeOpenTunnel(st), st.counters);
  std::thread([ln = std::move(*ln), addr = st.opts->httpProxy, open = std::move(open)] {
    rt::NameThisThread("nv-http-proxy");
    if (Error e = proxy::ServeHTTPConnect(ln, addr, open)) log::Printf("http-proxy: {}", e);
  }).detach();
  return {};
}

// The value is parsed before anything is bound, so a malformed one leaves no listener behind. The
// thread takes copies of what it needs from st, as it runs on after this returns.
Error StartForward(StartupState& st) {
  auto spec = ParseForward(st.opts->forward);
  if (!spec) {
    return Errorf("forward: expected format localAddr:remoteHost:remotePort, got {}",
                  GoQuote(st.opts->forward));
  }
  auto ln = ListenEntryPoint("forward", spec->localAddr);
  if (!ln.ok()) return ln.error();
  std::thread([ln = std::move(*ln), spec = *spec, open = makeOpenTunnel(st),
               counters = st.counters] {
    rt::NameThisThread("nv-forward");
    ServeTCPForward(ln, spec.localAddr, spec.target, open, counters);
  }).detach();
  return {};
}

}  // namespace nv::clientapp
