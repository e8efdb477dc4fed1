// The connection set-up of a TUN session and the helpers the loop uses around it.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "client/clientapp/tunmode/tun_run.h"
#include "client/crypto/cipher.h"
#include "client/tunnel/conn.h"
#include "common/log.h"

namespace nv::clientapp {

std::string KickString(kick k) {
  return k == kickRoutes ? "routing table changed" : "system just resumed";
}

std::string tunAnnounceFrame(bool blockTrackers) {
  return blockTrackers ? "TUN block-trackers=1" : "TUN";
}

TUNSetup establishPrimaryTUN(net::StreamConnPtr raw, const TUNSetupArgs& a) {
  TUNSetup out;
  tunnel::ConnPtr conn;
  // Once conn exists it is what gets closed; before that, the raw stream is. An empty stage passes
  // the error on unwrapped, which is how the checks between steps report the context's end.
  auto fail = [&](std::string stage, const Error& e) {
    if (conn) {
      conn->closeWith(Error());
    } else {
      raw->Close();
    }
    out.conn = nullptr;
    out.stage = stage;
    out.err = stage.empty() ? e : Error::Wrap(stage, e);
    return out;
  };
  rt::Clock& clock = a.clock ? *a.clock : rt::SystemClock();
  auto ended = [&] { return a.ctx && a.ctx->IsDone(); };
  std::function<bool()> unhook;
  // unhook is still empty here and is filled in after sign-in, so the guard holds a reference and
  // reads it on return. Without it, a later end of the context would close a connection already
  // handed to the caller.
  struct Unhook {
    std::function<bool()>& f;
    ~Unhook() {
      if (f) f();
    }
  } unhookOnReturn{unhook};

  // The deadline is a point in time set once, so the steps share it: a sign-in that takes 40 s
  // leaves 5 s for the announcement and the assignment.
  if (Error e = raw->SetDeadline(clock.Now() + tunBringUpTimeout)) {
    return fail("set handshake deadline", e);
  }
  auto cipher = crypto::Cipher::NewChaCha20(a.key);
  if (!cipher) return fail("cipher", cipher.error());
  conn = tunnel::Conn::NewConn(raw, std::move(*cipher));
  conn->WithObfs(a.ob);
  if (a.replayProtect) conn->WithSequencing();

  Error authErr;
  {
    std::unique_lock<std::mutex> lock;
    if (a.authMu) lock = std::unique_lock<std::mutex>(*a.authMu);
    // Waiting for the mutex can take a while, so the context is checked once it is held, before a
    // sign-in is started.
    if (ended()) {
      authErr = a.ctx->Err();
    } else {
      authErr = a.signIn ? a.signIn(*conn) : DoClientAuth(*conn, *a.store, *a.devKey, a.networkID);
    }
  }
  if (authErr) return fail("auth", authErr);
  if (a.ctx) {
    if (ended()) return fail("", a.ctx->Err());
    // From here a cancelled spare must not sit in a blocking read of its assignment.
    unhook = a.ctx->AfterFunc([conn] { conn->closeWith(Error()); });
  }

  std::string frame = tunAnnounceFrame(a.blockTrackers);
  if (Error e = conn->WriteFrame({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()})) {
    return fail("mode announce", e);
  }
  auto assignment = a.tun->Handshake(*conn);
  if (!assignment) return fail("handshake", assignment.error());
  // Left in place, the set-up deadline would also cut off the session's later reads and writes.
  if (Error e = raw->SetDeadline(kNoDeadline)) return fail("clear handshake deadline", e);
  // The context may have ended during the handshake, and the hook then closes conn; this keeps it
  // from being returned as a success.
  if (ended()) return fail("", a.ctx->Err());
  out.conn = conn;
  out.assignment = std::move(*assignment);
  return out;
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ChainHasErrno(const Error& err, std::initializer_list<int> codes) {
  // Starts with the error itself and walks down its causes; 0 means that link carries no errno.
  for (Error e = err; e; e = e.Cause()) {
    int n = e.Errno();
    if (n != 0 && std::find(codes.begin(), codes.end(), n) != codes.end()) return true;
  }
  return false;
}

}  // namespace

bool signInNetworkFailure(const Error& err) {
  if (!err) return false;
  // Our socket errors carry their errno or a timeout kind: those are the "network errors".
  if (err.IsKind(ErrKind::kTimeout) || err.Errno() != 0) return true;
  if (err.Is(ErrEOF) || err.Is(ErrUnexpectedEOF) || err.IsKind(ErrKind::kEof)) return true;
  if (ChainHasErrno(err, {ECONNRESET, EPIPE})) return true;
  if (err.IsKind(ErrKind::kDeadline)) return true;
  // Falls back to the text for errors that kept neither errno nor kind. The phrases are in lower
  // case because the message is lowered first.
  std::string t = Lower(err.Message());
  for (const char* s : {"i/o timeout", "network is unreachable", "no route to host",
                        "connection reset", "broken pipe", "use of closed network connection",
                        "can't assign requested address", "write tcp", "read tcp"}) {
    if (t.find(s) != std::string::npos) return true;
  }
  // Matches EOF only as the last word, as in "auth: EOF", so the letters elsewhere in a message do
  // not count.
  return t.ends_with(" eof") || t.ends_with(":eof");
}

bool isStaleRouteError(const Error& err) {
  if (!err) return false;
  std::string t = Lower(err.Message());
  return t.find("network is unreachable") != std::string::npos ||
         t.find("can't assign requested address") != std::string::npos;
}

std::string dialTargetIP(const Error& err) {
  if (!err) return "";
  // Takes a bracketed address or a run of digits and dots, followed by a port: "dial tcp
  // [::1]:443" captures "[::1]", and the loops below strip it to "::1". A host name does not match
  // and gives "".
  static const RE2 re(R"(dial (?:tcp|udp)[46]? (\[[^\]]+\]|[0-9.]+):\d+)");
  std::string host;
  if (!RE2::PartialMatch(err.Message(), re, &host)) return "";
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  return host;
}

bool waitForUplink(const GatewayLookup& lookup, const rt::Event& quit, Duration timeout,
                   rt::Clock& clock) {
  Time deadline = clock.Now() + timeout;
  for (;;) {
    if (lookup().ok()) return true;
    // Tested after the lookup, so even a zero timeout gets one try. With instant lookups and an 8
    // s timeout, the try at 8.0 s is not yet past the deadline, and the one at 8.5 s is the last.
    if (clock.Now() > deadline) return false;
    auto t = clock.NewTimer(wakeUplinkPoll);
    int w = rt::WaitAny({t.get(), &quit});
    t->Stop();
    if (w == 1) return false;
  }
}

hostnet::Uplink awaitFirstUplink(const GatewayLookup& get, Duration every,
                                 const std::function<void(Duration)>& sleep) {
  bool failed = false;
  // There is no limit and no quit event here: the loop ends only when get succeeds.
  for (;;) {
    auto r = get();
    if (r.ok()) {
      if (failed) log::Print("tun: network is back");
      return *r;
    }
    if (!failed) log::Printf("tun: no network yet ({}) — waiting for it", r.error().Message());
    failed = true;
    sleep(every);
  }
}

}  // namespace nv::clientapp
