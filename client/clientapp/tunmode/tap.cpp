/*
 * Runs layer-2 sessions over one device that outlives them all. RunTAP dials, wraps the stream in
 * an encrypted connection and signs in; applyTAPOverlay then reads the first frame for the
 * interface settings before relayTAP starts copying frames both ways. That order matters, because
 * the relay's reader would otherwise take the announce and write it to the device. When the relay
 * ends, the loop dials again.
 */
#include "client/clientapp/tunmode/tap.h"

#include <thread>

#include "client/auth/exchange.h"
#include "client/crypto/cipher.h"
#include "client/tunnel/conn.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/rt/chan.h"
#include "common/strings.h"

namespace nv::tap {

Result<std::unique_ptr<Device>> Create(const std::string&) {
  return Error::New("TAP mode is only supported on Linux");
}

}  // namespace nv::tap

namespace nv::clientapp {
namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece, so
// the caller checks for an empty list first.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

}  // namespace

void applyTAPOverlay(tap::Device& dev, tunnel::Conn& conn, hostnet::Tun& tun) {
  auto f = conn.ReadFrame();
  if (!f) return;
  std::span<const uint8_t> payload(f->data(), f->size());
  if (!tun.IsOverlayAnnounce(payload)) return;
  auto [a, ok] = tun.ParseOverlayAnnounce(payload);
  if (!ok) {
    log::Printf("tap: bad overlay announce {}", GoQuote(f->str()));
    return;
  }
  // A failure here is only logged, and the split routes below are still tried.
  if (Error e = tun.ConfigureInterface(dev.Name(), a.CIDR, a.Gateway, "", "")) {
    log::Printf("tap: overlay {}: {}", a.CIDR, e.Message());
  }
  if (!a.SplitRoutes.empty()) {
    if (Error e = tun.AddSplitRoutes(dev.Name(), splitComma(a.SplitRoutes))) {
      log::Printf("tap: overlay routes: {}", e.Message());
    }
  }
  log::Printf("tap: overlay {} gw={}", a.CIDR, a.Gateway);
}

void relayTAP(std::shared_ptr<tap::Device> dev, std::shared_ptr<tunnel::Conn> conn) {
  // Room for both directions' results: only one is received, and the one that ends later can still
  // post its own and exit.
  auto done = std::make_shared<rt::Chan<int>>(2);
  std::thread toDevice([dev, conn, done] {
    for (;;) {
      auto f = conn->ReadFrame();
      if (!f) break;
      (void)dev->Write({f->data(), f->size()});
    }
    done->TrySend(0);
  });
  // The device side holds its own references: once the connection is closed it ends at its
  // next frame, whose write fails, which may come after this relay has returned.
  std::thread([dev, conn, done] {
    std::vector<uint8_t> buf(kTAPReadBuffer);
    for (;;) {
      auto n = dev->Read(buf);
      if (!n.ok()) break;
      if (conn->WriteFrame({buf.data(), *n})) break;
    }
    done->TrySend(1);
  }).detach();
  (void)done->Recv();
  // Closing makes the pending ReadFrame fail when the device side ended first; without it the join
  // below could wait forever.
  conn->Close();
  toDevice.join();
}

Error RunTAP(const std::array<uint8_t, 32>& key, const std::string& server,
             const std::string& devName, TokenHolder& store, const std::string& networkID,
             transport::TransportPtr tr, obfs::ObfuscatorPtr ob, const DeviceKeyHolder& devKey,
             bool replayProtect, TAPDeps deps) {
  auto created = deps.create ? deps.create(devName) : tap::Create(devName);
  if (!created.ok()) {
    return Error::WithCause(
        "tap create: " + created.error().Message() + " (TAP mode requires Linux and root)",
        created.error());
  }
  std::shared_ptr<tap::Device> dev = std::move(*created);
  log::Printf("tap: device {} ready, connecting to {}", dev->Name(), server);
  auto sleep = deps.sleep ? deps.sleep : [](Duration d) { std::this_thread::sleep_for(d); };
  // The first dial is immediate; failed tries then wait 2, 4, 8, 16, 32 and from there on 60
  // seconds.
  Duration delay = std::chrono::seconds(2);
  int attempt = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      log::Printf("tap: reconnect attempt {} in {}…", attempt, FormatDuration(delay));
      sleep(delay);
      delay = std::min<Duration>(delay * 2, std::chrono::seconds(60));
    }
    auto raw = deps.dial ? deps.dial(server) : tr->Dial(server);
    ++attempt;
    if (!raw.ok()) {
      log::Printf("tap: dial: {}", raw.error().Message());
      continue;
    }
    // Each connection gets a fresh cipher from the same key, so no cipher state carries over from
    // a lost session.
    auto cipher = crypto::Cipher::NewChaCha20(key);
    if (!cipher) {
      (*raw)->Close();
      log::Printf("tap: cipher: {}", cipher.error().Message());
      continue;
    }
    auto conn = tunnel::Conn::NewConn(*raw, std::move(*cipher));
    conn->WithObfs(ob);
    if (replayProtect) conn->WithSequencing();
    Error e = deps.signIn ? deps.signIn(*conn) : DoClientAuth(*conn, store, devKey, networkID);
    if (e) {
      conn->Close();
      log::Printf("tap: auth: {}", e.Message());
      // Only a refusal that retrying cannot cure leaves the loop; other sign-in errors go round
      // again with the longer delay.
      if (auth::IsFatalAuthError(e)) return Error::Wrap("tap: auth", e);
      continue;
    }
    log::Printf("tap: connected (attempt {})", attempt);
    applyTAPOverlay(*dev, *conn, *deps.tun);
    relayTAP(dev, conn);
    conn->Close();
    log::Print("tap: tunnel lost, reconnecting…");
    // A session that got through sign-in resets the backoff, so the next dial comes after 2
    // seconds however long the earlier waits had grown.
    delay = std::chrono::seconds(2);
  }
}

}  // namespace nv::clientapp
