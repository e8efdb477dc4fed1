#include "client/clientapp/localproxy/socks.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "client/clientapp/api/status.h"
#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/account/tokenfiles.h"
#include "client/clientapp/localproxy/listen.h"
#include "client/clientapp/localproxy/socks_setup.h"
#include "client/crypto/cipher.h"
#include "client/obfs/noise.h"
#include "client/obfs/padding.h"
#include "client/socks5/async.h"
#include "client/socks5/socks5.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/clock.h"
#include "common/rt/workers.h"

namespace nv::clientapp {

namespace {

// Without it a client sees only a closed connection and blames the proxy. Write errors change
// nothing: the connection is closed right after.
void SendFailureReply(net::StreamConn& client, const Error& why) {
  client.SetWriteDeadline(Clock_t::now() + socks5::kHandshakeTimeout);
  (void)net::WriteAll(client, socks5::Reply(socksFailureCode(why)));
}

}  // namespace

namespace {

// Set-ups that fail for want of descriptors or memory: at the limit every new client fails the
// same way, and one line says it.
net::ShortageLog& DialShortage() {
  static net::ShortageLog* l = new net::ShortageLog();  // never destroyed: detached threads
  return *l;
}

}  // namespace

const Error& ErrTargetUnresolved = Error::Sentinel("server could not resolve the target");
const Error& ErrServerRejected = Error::Sentinel("server rejected the target");

void SOCKSSession::Opened() {
  std::lock_guard lock(mu_);
  if (status_) {
    status_->SetConnectedAt(Clock_t::now());
    status_->SetState("connected");
  }
  sayRepeatsLocked();
  lastFailure_.clear();
  if (std::exchange(down_, false)) log::Print("socks: tunnel back");
}

void SOCKSSession::LogFailure(const std::string& line) {
  std::lock_guard lock(mu_);
  if (down_ && line == lastFailure_) {
    ++repeats_;
    return;
  }
  sayRepeatsLocked();
  log::Print(line);
  lastFailure_ = line;
}

void SOCKSSession::sayRepeatsLocked() {
  if (repeats_ == 0) return;
  log::Printf("socks: the failure above came {} more time(s) while the tunnel was down",
              repeats_);
  repeats_ = 0;
}

void SOCKSSession::Failed() {
  std::lock_guard lock(mu_);
  if (std::exchange(down_, true)) return;
  if (status_) {
    status_->SetState("reconnecting");
    status_->AddReconnect();
  }
  log::Print("socks: tunnel lost — retrying with the next connection");
}

ServerVerdict setupVerdict(const Error& e) {
  // This host ran short: the server may well have answered.
  if (net::LocalShortage(e)) return ServerVerdict::unknown;
  if (e.Is(ErrTargetUnresolved) || e.Is(ErrServerRejected)) return ServerVerdict::answered;
  const std::string m = e.Message();
  for (std::string_view own : {"set SOCKS reply deadline", "send SOCKS reply",
                               "clear tunnel setup deadline", "clear SOCKS reply deadline"})
    if (m.starts_with(own)) return ServerVerdict::unknown;
  return ServerVerdict::silent;
}

uint8_t socksFailureCode(const Error& e) {
  if (e.Is(ErrTargetUnresolved)) return socks5::kRepHostUnreachable;
  if (e.Is(ErrServerRejected)) return socks5::kRepConnectionRefused;
  return socks5::kRepGeneralFailure;
}

std::string obfsTypeName(const obfs::Obfuscator* ob) {
  if (ob == nullptr) return "<nil>";
  if (dynamic_cast<const obfs::None*>(ob)) return "obfs.None";
  if (dynamic_cast<const obfs::Padding*>(ob)) return "*obfs.Padding";
  if (dynamic_cast<const obfs::AdaptivePadding*>(ob)) return "*obfs.AdaptivePadding";
  if (dynamic_cast<const obfs::Noise*>(ob)) return "*obfs.Noise";
  return "*obfs.Obfuscator";
}

namespace {

// The SOCKS client as the set-up and the door see it: its reply within the set-up's limit, the
// failure reply unless the success reply went out, the lines the application reads.
class SOCKSDoor : public Door, public TunnelClient {
 public:
  SOCKSDoor(net::StreamConn& client, std::string server)
      : client_(client), server_(std::move(server)) {}

  Error Prepare(net::StreamConn&, Time deadline) override {
    if (Error e = client_.SetDeadline(deadline)) return Error::Wrap("set SOCKS reply deadline", e);
    return {};
  }
  Error Accepted() override {
    auto ok = socks5::Reply(socks5::kRepSucceeded);
    replied_ = true;  // even a short write: a second reply would only garble the first
    auto w = net::WriteAll(client_, ok);
    if (w.err || w.n < ok.size()) {
      return Error::Wrap("send SOCKS reply", w.err ? w.err : ErrShortWrite);
    }
    if (Error e = client_.SetDeadline(kNoDeadline)) {
      return Error::Wrap("clear SOCKS reply deadline", e);
    }
    return {};
  }
  std::string FailureLine(SetupStage stage, const Error& err) override {
    if (stage == SetupStage::kDial) {
      if (!DialShortage().Tell(err)) return "";
      return fmt::format("dial server: {}", WithSignInHint(err, "dial", server_));
    }
    if (!DialShortage().Tell(err)) return "";
    return fmt::format("SOCKS tunnel setup: {}", WithSignInHint(err, "auth", server_));
  }
  void Refused(const Error& why) override {
    if (!replied_) SendFailureReply(client_, why);
  }
  bool Announces() const override { return true; }

 private:
  net::StreamConn& client_;
  std::string server_;
  bool replied_ = false;
};

}  // namespace

Result<tunnel::ConnPtr> establishSOCKSTunnel(net::StreamConnPtr raw, TunnelClient& client,
                                             const std::string& target, const SOCKSShared& shared) {
  tunnel::ConnPtr conn;
  auto fail = [&](Error e) -> Result<tunnel::ConnPtr> {
    if (conn) {
      conn->Close();
    } else {
      raw->Close();
    }
    return e;
  };

  Time deadline = Clock_t::now() + kSOCKSSetupTimeout;
  if (Error e = client.Prepare(*raw, deadline)) return fail(e);
  if (Error e = raw->SetDeadline(deadline))
    return fail(Error::Wrap("set tunnel setup deadline", e));

  auto made = newSOCKSConn(raw, shared);
  if (!made) return fail(made.error());
  conn = std::move(*made);

  SetupSteps steps(target, shared);
  auth::FrameConnRef<tunnel::Conn> frames(*conn);
  Error err = auth::RunSteps(frames, steps);
  if (!steps.Renewed().empty()) publishRenewedToken(steps.Renewed(), steps.Settings());
  if (err) return fail(err);

  if (Error e = client.Accepted()) return fail(e);
  if (Error e = raw->SetDeadline(kNoDeadline)) {
    return fail(Error::Wrap("clear tunnel setup deadline", e));
  }
  return conn;
}

Result<tunnel::ConnPtr> setUpTunnel(const std::string& server, const std::string& target,
                                    const SOCKSShared& shared, TunnelClient& client,
                                    SetupStage& stage, bool watchSignIn) {
  stage = SetupStage::kDial;
  auto raw = shared.tr->Dial(server);
  if (!raw) return raw.error();
  stage = SetupStage::kEstablish;
  std::optional<SignInWatch> watch;
  if (watchSignIn) watch.emplace(*raw, server);
  auto conn = establishSOCKSTunnel(std::move(*raw), client, target, shared);
  if (conn && watch) watch->Succeeded();
  return conn;
}

// The program at the other end closed or reset the connection before its request was read:
// it gave up waiting (a resume hands over what queued during the sleep), or only looked.
static bool clientWentAway(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Is(ErrEOF) || e.Is(ErrUnexpectedEOF) || e.IsKind(ErrKind::kEof)) return true;
    if (e.Errno() == ECONNRESET || e.Errno() == EPIPE) return true;
  }
  return false;
}

// A handshake that failed: its line, unless there is nothing for the person to act on (the
// program that asked is gone).
static void logHandshakeFailure(const Error& err) {
  if (!clientWentAway(err)) log::Printf("socks5: {}", err);
}

void handleSocks(net::StreamConnPtr client, const std::string& serverAddr,
                 const SOCKSShared& shared) {
  auto target = socks5::Handshake(*client);
  if (!target) {
    logHandshakeFailure(target.error());
    client->Close();
    return;
  }
  openSOCKSTunnel(std::move(client), *target, serverAddr, shared);
}

void openSOCKSTunnel(net::StreamConnPtr client, const std::string& target,
                     const std::string& serverAddr, const SOCKSShared& shared) {
  SOCKSDoor door(*client, serverAddr);
  OpenThroughDoor(
      client, target, door,
      [&](SetupStage& stage) {
        return setUpTunnel(serverAddr, target, shared, door, stage, /*watchSignIn=*/true);
      },
      shared.session.get(), shared.counters);
}

void openSOCKSTunnelAsync(net::StreamConnPtr client, std::string target, std::string serverAddr,
                          std::shared_ptr<const SOCKSShared> shared, rt::Clock& clock) {
  auto open = [client, target = std::move(target), serverAddr = std::move(serverAddr), shared,
               clock = &clock] {
    auto door = std::make_shared<SOCKSDoor>(*client, serverAddr);
    setUpTunnelAsync(serverAddr, target, shared, door, *clock,
                     /*watchSignIn=*/true,
                     [client, target, serverAddr, shared, door](SetupStage stage,
                                                                Result<tunnel::ConnPtr> conn) {
                       FinishOnWatch(client, target, door, stage, std::move(conn),
                                     shared->session, shared->counters, serverAddr);
                     });
  };
  if (shared->tr->DialsWithoutWaiting()) return open();
  GoOpen(client, "socks", std::move(open));
}

void serveSOCKS(std::shared_ptr<net::TcpListener> listener, const std::string& socksAddr,
                std::shared_ptr<ServerHolder> serverVal, std::shared_ptr<const SOCKSShared> shared,
                const rt::ContextPtr& ctx, rt::Clock& clock) {
  log::Printf("norvane-tunnel SOCKS5 [transport={} obfs={}] listening on {} → {}",
              shared->tr ? shared->tr->TypeName() : "<nil>", obfsTypeName(shared->ob.get()),
              socksAddr, serverVal->Load());

  auto unhook = ctx->AfterFunc([listener] { listener->Close(); });
  net::AcceptOnWatch(
      *listener, ctx,
      [&](std::shared_ptr<net::FdConn> c) {
        // Read per client: server selection may have moved on; open connections keep theirs.
        std::string server = serverVal->Load();
        // The greeting and request wait on the watch; a worker is taken only once there is a
        // tunnel to open.
        socks5::HandshakeAsync(c, clock, [c, server, shared, &clock](Result<std::string> t) {
          if (!t) {
            logHandshakeFailure(t.error());
            c->Close();
            return;
          }
          openSOCKSTunnelAsync(c, std::move(*t), server, shared, clock);
        });
      },
      [](const Error& e) { log::Print(e.Message()); });
  unhook();
}

Error RunSOCKS(const TunnelKey& key, const std::string& socksAddr,
               std::shared_ptr<ServerHolder> serverVal, std::shared_ptr<TokenHolder> store,
               const std::string& networkID, transport::TransportPtr tr, obfs::ObfuscatorPtr ob,
               std::shared_ptr<DeviceKeyHolder> devKey, bool replayProtect,
               std::shared_ptr<tunnel::ByteCounters> counters, const rt::ContextPtr& ctx,
               std::shared_ptr<TunnelStatus> status) {
  if (std::string hint = MissingHostHint("socks", socksAddr); !hint.empty()) {
    return Error::New(hint);
  }
  auto ln = net::TcpListener::Listen(socksAddr, net::ListenFor::kRelays);
  if (!ln) return ln.error();
  WarnIfNetworkReachable("socks", (*ln)->LocalAddr());
  auto cipher = crypto::Cipher::NewChaCha20(key);  // a failure shows in each tunnel's set-up
  auto shared = std::make_shared<const SOCKSShared>(SOCKSShared{
      key, std::move(store), networkID, std::move(tr), std::move(ob), std::move(devKey),
      replayProtect, std::move(counters), std::make_shared<SOCKSSession>(std::move(status)),
      cipher.ok() ? std::move(*cipher) : nullptr});
  // Port 0 asks the system for one: the line must say which, or nothing can connect to it.
  std::string shown = socksAddr;
  if (auto hp = net::SplitHostPort(socksAddr); hp.ok() && hp->second == "0") {
    shown = (*ln)->LocalAddr().address;
  }
  serveSOCKS(std::move(*ln), shown, std::move(serverVal), std::move(shared), ctx);
  return {};
}

}  // namespace nv::clientapp
