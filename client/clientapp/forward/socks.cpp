#include "client/clientapp/forward/socks.h"

#include <cerrno>
#include <system_error>

#include "client/clientapp/api/status.h"
#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/forward/listen.h"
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

const std::string_view kOK = "OK";

// A refusal that says the server's lookup of the target's name failed (Go's resolver texts).
bool IsResolutionFailure(std::string_view reply) {
  return reply.find("no such host") != std::string_view::npos ||
         reply.find("lookup ") != std::string_view::npos;
}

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

Result<tunnel::ConnPtr> establishSOCKSTunnel(net::StreamConnPtr raw, net::StreamConn& client,
                                             const std::string& target, const SOCKSShared& shared) {
  tunnel::ConnPtr conn;
  bool replied = false;
  auto fail = [&](Error e) -> Result<tunnel::ConnPtr> {
    if (conn) {
      conn->Close();
    } else {
      raw->Close();
    }
    if (!replied) SendFailureReply(client, e);
    return e;
  };

  Time deadline = Clock_t::now() + kSOCKSSetupTimeout;
  if (Error e = raw->SetDeadline(deadline))
    return fail(Error::Wrap("set tunnel setup deadline", e));
  if (Error e = client.SetDeadline(deadline))
    return fail(Error::Wrap("set SOCKS reply deadline", e));

  std::shared_ptr<const crypto::Cipher> cipher = shared.cipher;
  if (!cipher) {
    auto own = crypto::Cipher::NewChaCha20(shared.key);
    if (!own) return fail(own.error());
    cipher = std::move(*own);
  }
  conn = tunnel::Conn::NewConn(raw, std::move(cipher));
  conn->WithObfs(shared.ob);
  if (shared.replayProtect) conn->WithSequencing();

  if (Error e = DoClientAuth(*conn, *shared.store, *shared.devKey, shared.networkID)) {
    return fail(Error::Wrap("auth", e));
  }
  if (Error e =
          conn->WriteFrame({reinterpret_cast<const uint8_t*>(target.data()), target.size()})) {
    return fail(Error::Wrap("send target", e));
  }
  auto reply = conn->ReadFrame();
  if (!reply) return fail(Error::Wrap("read target reply", reply.error()));
  if (reply->str() != kOK) {
    // Both texts come from outside (the SOCKS client, the server): escaped so the log line that
    // carries this error stays one line the application can trust.
    return fail(Error::WithCause(
        fmt::format("server rejected {}: {}", EscapeForLog(target), EscapeForLog(reply->str())),
        IsResolutionFailure(reply->str()) ? ErrTargetUnresolved : ErrServerRejected));
  }

  auto ok = socks5::Reply(socks5::kRepSucceeded);
  replied = true;  // even a short write: a second reply would only garble the first
  auto w = net::WriteAll(client, ok);
  if (w.err || w.n < ok.size()) {
    return fail(Error::Wrap("send SOCKS reply", w.err ? w.err : ErrShortWrite));
  }
  if (Error e = raw->SetDeadline(kNoDeadline)) {
    return fail(Error::Wrap("clear tunnel setup deadline", e));
  }
  if (Error e = client.SetDeadline(kNoDeadline)) {
    return fail(Error::Wrap("clear SOCKS reply deadline", e));
  }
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
  auto logFailure = [&](const std::string& line) {
    if (shared.session) {
      shared.session->LogFailure(line);
    } else {
      log::Print(line);
    }
  };
  auto raw = shared.tr->Dial(serverAddr);
  if (!raw) {
    if (DialShortage().Tell(raw.error())) {
      logFailure(fmt::format("dial server: {}", WithSignInHint(raw.error(), "dial", serverAddr)));
    }
    if (shared.session && !net::LocalShortage(raw.error())) shared.session->Failed();
    SendFailureReply(*client, raw.error());
    client->Close();
    return;
  }
  SignInWatch watch(*raw, serverAddr);
  auto conn = establishSOCKSTunnel(*raw, *client, target, shared);
  if (conn) watch.Succeeded();
  if (!conn) {
    if (DialShortage().Tell(conn.error())) {
      logFailure(
          fmt::format("SOCKS tunnel setup: {}", WithSignInHint(conn.error(), "auth", serverAddr)));
    }
    if (shared.session) {
      switch (setupVerdict(conn.error())) {
        case ServerVerdict::answered:
          shared.session->Opened();
          break;
        case ServerVerdict::silent:
          shared.session->Failed();
          break;
        case ServerVerdict::unknown:
          break;
      }
    }
    client->Close();
    return;
  }
  std::string shown = EscapeForLog(target);
  if (shared.session) shared.session->Opened();
  log::Printf("tunnel open → {}", shown);
  // The relay runs on without this thread, which an idle connection would otherwise hold; the
  // thread, a pool task with nothing left to do, takes the relay's first turn itself.
  tunnel::RelayStats stats;
  if (shared.counters) stats = tunnel::RelayStats::Counting(shared.counters);
  tunnel::StartRelayHere(*conn, client, shared.counters ? &stats : nullptr,
                     [shown = std::move(shown), conn = *conn, client] {
                       log::Printf("tunnel closed ← {}", shown);
                       conn->Close();
                       client->Close();
                     });
}

void serveSOCKS(std::shared_ptr<net::TcpListener> listener, const std::string& socksAddr,
                std::shared_ptr<ServerHolder> serverVal, std::shared_ptr<const SOCKSShared> shared,
                const rt::ContextPtr& ctx) {
  log::Printf("norvane-tunnel SOCKS5 [transport={} obfs={}] listening on {} → {}",
              shared->tr ? shared->tr->TypeName() : "<nil>", obfsTypeName(shared->ob.get()),
              socksAddr, serverVal->Load());

  auto unhook = ctx->AfterFunc([listener] { listener->Close(); });
  net::AcceptLoop(
      *listener, ctx,
      [&](std::shared_ptr<net::FdConn> c) {
        // Read per client: server selection may have moved on; open connections keep theirs.
        std::string server = serverVal->Load();
        // The greeting and request wait on the watch; a worker is taken only once there is a
        // tunnel to open.
        socks5::HandshakeAsync(c, rt::SystemClock(), [c, server, shared](Result<std::string> t) {
          if (!t) {
            logHandshakeFailure(t.error());
            c->Close();
            return;
          }
          try {
            rt::Go([client = net::StreamConnPtr(c), target = std::move(*t), server, shared] {
              openSOCKSTunnel(client, target, server, *shared);
            });
          } catch (const std::system_error& e) {
            // No thread for the set-up (the system's task limit): refused at once, as the
            // accept loop refuses a connection it has no thread for.
            (void)c->Reset();
            static net::ShortageLog noThread;
            if (noThread.TellShortage()) {
              log::Print(Error::FromErrno("socks: no thread to open the tunnel, refused",
                                          e.code().value())
                             .Message());
            }
          }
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
  auto ln = net::TcpListener::Listen(socksAddr);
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
