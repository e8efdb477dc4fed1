/*
 * Takes one accepted stream from its first byte to the end of its session. The steps run in a
 * fixed order: an optional look at the first byte for an HTTP request, then the frame layer, the
 * sign-in, and one frame that selects TUN, UDP or a TCP relay. One absolute deadline spans the
 * setup and is lifted before TUN or TCP traffic starts. The ended callback runs when the serving
 * function returns, unless the TCP relay has taken it over, and the blocking overload waits for
 * that same callback.
 */
#include "testing/nv-testserver/session.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "client/crypto/cipher.h"
#include "client/clientapp/localproxy/http_connect.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/encoding.h"
#include "common/gofmt.h"
#include "common/net/socket.h"
#include "testing/nv-testserver/api_relay.h"
#include "testing/nv-testserver/tun_session.h"
#include "testing/nv-testserver/udp_relay.h"

namespace nv::testserver {
namespace {

void Log(const SessionConfig& cfg, const std::string& peer, std::string_view msg) {
  // The message can hold text chosen by the client, such as a target or a network id, so it is
  // escaped before it joins the log line.
  if (cfg.log) cfg.log(fmt::format("session {}: {}", peer, EscapeForLog(msg)));
}

std::string Describe(const SignInOutcome& o) {
  std::string s = "signed in";
  if (!o.network.empty()) s += " network=" + o.network;
  if (!o.device.empty()) s += " device=" + o.device;
  if (!o.keypair.empty()) s += " keypair=" + o.keypair;
  // Only the presence of a token is logged, never its value.
  if (!o.token.empty()) s += " token";
  if (o.renewed) s += " renewed";
  return s;
}

// The answer to the first frame after sign-in; a connected target when it is "OK".
struct TargetAnswer {
  std::string reply;
  // Set only together with the reply "OK"; ServeSession treats null as a refusal.
  net::StreamConnPtr target;
};

TargetAnswer OpenTarget(const SessionConfig& cfg, std::string_view frame) {
  // The space matters: "TUNNEL:80" is still an ordinary host and port. With cfg.tun set,
  // ServeSession has handled the announce before this point.
  if (frame == "TUN" || frame.starts_with("TUN ")) {
    return {"TUN mode not supported by this server", nullptr};
  }
  // This precedes parsing and dialling, so even a malformed target gets the scripted text.
  if (cfg.refuse_target) return {*cfg.refuse_target, nullptr};
  auto hp = net::SplitHostPort(frame);
  if (!hp.ok()) return {"bad target: " + hp.error().Message(), nullptr};
  auto conn = net::DialTCPTimeout(std::string(frame), cfg.dial_timeout);
  if (!conn.ok()) return {"dial failed: " + conn.error().Message(), nullptr};
  return {"OK", *conn};
}

}  // namespace

void ServeSession(net::StreamConnPtr raw, const SessionConfig& cfg) {
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  ServeSession(std::move(raw), cfg, [&] {
    // The notification is sent with the mutex held. Otherwise the waiter could see over, return
    // and destroy cv while notify_all was still using it.
    std::lock_guard<std::mutex> l(mu);
    over = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return over; });
}

void ServeSession(net::StreamConnPtr raw, const SessionConfig& cfg, std::function<void()> ended) {
  // Every way out of the session ends it, except the relay, which takes this over.
  struct Ending {
    std::function<void()> fn;
    ~Ending() {
      if (fn) fn();
    }
  } ending{std::move(ended)};
  std::string peer = raw->RemoteAddr().String();
  auto cipher = crypto::Cipher::NewChaCha20(cfg.key);
  if (!cipher.ok()) {
    Log(cfg, peer, "cipher: " + cipher.error().Message());
    raw->Close();
    return;
  }
  // The deadline is a point in time, not an idle limit, so a client that sends a byte now and then
  // cannot extend it.
  raw->SetDeadline(std::chrono::system_clock::now() + cfg.setup_timeout);
  if (cfg.api_relay) {
    uint8_t first = 0;
    if (auto r = net::ReadFull(*raw, {&first, 1}); r.err) {
      Log(cfg, peer, "read: " + r.err.Message());
      raw->Close();
      return;
    }
    if (ApiRelay::StartsRequest(first)) {
      cfg.api_relay->Serve(*raw, std::string(1, static_cast<char>(first)),
                           [&](const std::string& line) { Log(cfg, peer, line); });
      raw->Close();
      return;
    }
    // The byte read above belongs to the first frame, so it is put back in front of the stream
    // before the frame layer starts reading.
    raw = std::make_shared<proxy::peekedConn>(raw, std::string(1, static_cast<char>(first)));
  }
  auto conn = tunnel::Conn::NewConn(raw, *cipher);
  conn->WithObfs(cfg.obfs ? cfg.obfs : std::make_shared<obfs::None>());
  if (cfg.sequencing) conn->WithSequencing();

  auth::FrameConnRef<tunnel::Conn> fc(*conn);
  // The script is copied because cfg is const and shared between sessions, while a refusal taken
  // from the TUN server applies to this session alone.
  SignInScript script = cfg.signin;
  if (cfg.tun) {
    if (auto refusal = cfg.tun->TakeSignInRefusal()) script.refuse_all = *refusal;
  }
  auto outcome = ServeSignIn(fc, script);
  if (!outcome.ok()) {
    Log(cfg, peer, "sign-in: " + outcome.error().Message());
    // The client reads the refusal and then hangs up; closing first could reset the stream
    // before the refusal is read.
    (void)conn->ReadFrame();
    conn->Close();
    return;
  }
  Log(cfg, peer, Describe(*outcome));

  auto first = conn->ReadFrame();
  if (!first.ok()) {
    Log(cfg, peer, "read target: " + first.error().Message());
    conn->Close();
    return;
  }
  std::string target(first->str());
  if (cfg.tun && (target == "TUN" || target.starts_with("TUN "))) {
    raw->SetDeadline(kNoDeadline);
    cfg.tun->Serve(conn, peer, target, outcome->network,
                   outcome->token.empty() ? outcome->keypair + outcome->device : outcome->token);
    return;
  }
  if (target.starts_with("UDP:")) {
    ServeUDPTarget(conn, *raw, target.substr(4), cfg,
                   [&](std::string_view msg) { Log(cfg, peer, msg); });
    return;
  }
  TargetAnswer ans = OpenTarget(cfg, target);
  // The reply goes out before the relay starts, so the client finds "OK" ahead of any data from
  // the target.
  if (Error e = conn->WriteFrame(AsBytes(ans.reply))) {
    Log(cfg, peer, "send target reply: " + e.Message());
    // No relay owns the target yet, so it has to be closed here.
    if (ans.target) ans.target->Close();
    conn->Close();
    return;
  }
  if (!ans.target) {
    Log(cfg, peer, "refused target " + target + ": " + ans.reply);
    // Let the client read the refusal before the stream ends.
    (void)conn->ReadFrame();
    conn->Close();
    return;
  }
  raw->SetDeadline(kNoDeadline);
  Log(cfg, peer, "relay → " + target);
  // Moving the callback out leaves ending.fn empty, so returning from here does not report the
  // session as over while the relay still runs. The peer and target strings are copied because
  // this stack frame is gone by then; cfg is held by reference.
  tunnel::StartRelay(conn, ans.target, nullptr,
                     [&cfg, peer, target, ended = std::exchange(ending.fn, nullptr)] {
                       Log(cfg, peer, "closed ← " + target);
                       if (ended) ended();
                     });
}

}  // namespace nv::testserver
