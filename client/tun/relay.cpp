/*
 * Moves packets between the local device and one tunnel connection, with a thread for each
 * direction and a third for mesh peers when a router is given. The threads share the context, the
 * connection, the device and a small result channel; each reports why it stopped there, and the
 * calling thread waits for the first report or for the connection to close. That first reason
 * becomes the return value, so the caller can tell a requested migrate or restart from a lost
 * session.
 */
#include "client/tun/relay.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "client/tunnel/keepalive.h"
#include "common/log.h"
#include "common/rt/thread_name.h"

namespace nv::tun {
namespace {

using namespace std::chrono_literals;

// Packets read from the device per hand-over to the tunnel (a 64 KiB segment cut at MTU 1500).
constexpr size_t kOutBatch = 48;

struct result {
  RelayEnd end;
  std::string side;
  Error err;
};

// The length must be exactly 8, the zero byte plus seven letters, so word must have at least seven
// characters; "MIGRATE" and "RESTART" both fit.
bool IsControl(std::span<const uint8_t> p, const char* word) {
  return p.size() == 8 && p[0] == 0 && std::memcmp(p.data() + 1, word, 7) == 0;
}

}  // namespace

const char* String(RelayEnd e) {
  switch (e) {
    case RelayEnd::EndMigrate:
      return "migrate";
    case RelayEnd::EndRestart:
      return "restart";
    default:
      return "lost";
  }
}

// The prefix is 8 bytes without a terminator, so a 5-byte body gives a 13-byte frame.
std::vector<uint8_t> EncodeReportFrame(std::span<const uint8_t> body) {
  static constexpr uint8_t kPrefix[] = {0, 'R', 'E', 'P', 'O', 'R', 'T', ' '};
  std::vector<uint8_t> f(sizeof kPrefix + body.size());
  std::copy(std::begin(kPrefix), std::end(kPrefix), f.begin());
  std::copy(body.begin(), body.end(), f.begin() + sizeof kPrefix);
  return f;
}

RelayEnd Relay(DeviceRW& dev, const tunnel::ConnPtr& conn, tunnel::ByteCounters* counters,
               PacketTracker* tracker) {
  return RelayWithPeers(dev, conn, nullptr, counters, tracker);
}

RelayEnd RelayWithPeers(DeviceRW& dev, const tunnel::ConnPtr& conn, PeerRouter* router,
                        tunnel::ByteCounters* counters, PacketTracker* tracker) {
  if (auto err = conn->SetReadIdleTimeout(90s)) {
    conn->Close();
    log::Printf("tun: relay idle timeout: {}", err);
    return RelayEnd::EndLost;
  }
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto stopKeepalive = tunnel::StartKeepalive(ctx, conn, 15s, 90s);
  // One slot for each possible pump: a pump reports at most once and then returns, so TrySend
  // finds room even when nobody reads the later reports.
  rt::Chan<result> done(3);
  std::vector<std::thread> pumps;

  pumps.emplace_back([&, ctx = ctx] {
    rt::NameThisThread("nv-tun-down");
    // Packets that arrive back to back go to the device together; whatever is held goes out
    // before the reader waits for more.
    bool held = false;
    Error flushErr;
    auto flush = [&] {
      held = false;
      flushErr = dev.Flush();
    };
    for (;;) {
      auto p = conn->ReadFrame(&held, flush);
      // Checked before p, since a flush failure inside ReadFrame reaches this loop only through
      // flushErr.
      if (flushErr) {
        done.TrySend({RelayEnd::EndLost, "tun-write", flushErr});
        return;
      }
      if (!p.ok()) {
        done.TrySend({RelayEnd::EndLost, "inbound", p.error()});
        return;
      }
      std::span<const uint8_t> b = p->span();
      // An IP packet starts with its version number in the high four bits, so a zero first byte
      // cannot be one. Unknown control frames are dropped uncounted.
      if (!b.empty() && b[0] == 0) {
        if (IsControl(b, "MIGRATE")) {
          done.TrySend({RelayEnd::EndMigrate, "inbound", {}});
          return;
        }
        if (IsControl(b, "RESTART")) {
          done.TrySend({RelayEnd::EndRestart, "inbound", {}});
          return;
        }
        continue;
      }
      if (counters) counters->In.fetch_add(static_cast<int64_t>(b.size()));
      if (tracker && !b.empty()) tracker->Observe(b, false);
      held = true;
      if (auto err = dev.WritePacketHeld(ctx, b)) {
        done.TrySend({RelayEnd::EndLost, "tun-write", err});
        return;
      }
    }
  });

  if (router) {
    pumps.emplace_back([&, ctx = ctx] {
      rt::NameThisThread("nv-tun-peers");
      auto in = router->IncomingCh();
      if (!in) return;
      for (;;) {
        int w = rt::WaitAny({&in->RecvReady(), &ctx->Done()});
        if (w == 1) return;
        auto p = in->TryRecv();
        if (!p) {
          if (in->Closed()) return;
          continue;
        }
        if (counters) counters->In.fetch_add(static_cast<int64_t>(p->size()));
        if (tracker && !p->empty()) tracker->Observe(*p, false);
        // Written unheld, because this pump never calls Flush.
        if (auto err = dev.WritePacket(ctx, *p)) {
          done.TrySend({RelayEnd::EndLost, "peer-tun-write", err});
          return;
        }
      }
    });
  }

  pumps.emplace_back([&, ctx = ctx] {
    rt::NameThisThread("nv-tun-up");
    // What the device has queued goes out together: one hand-over to the stream for a batch.
    std::vector<std::vector<uint8_t>> batch;
    // Views into batch, valid only until the next ReadPackets overwrites those vectors.
    std::vector<std::span<const uint8_t>> out;
    for (;;) {
      auto n = dev.ReadPackets(ctx, batch, kOutBatch);
      if (!n.ok()) {
        done.TrySend({RelayEnd::EndLost, "tun-read", n.error()});
        return;
      }
      if (ctx->IsDone()) return;
      out.clear();
      // Bounded by *n, not batch.size(): batch never shrinks, so after reads of 5 and then 2
      // packets, entries 2 to 4 are stale.
      for (size_t i = 0; i < *n; i++) {
        const auto& pkt = batch[i];
        if (counters) counters->Out.fetch_add(static_cast<int64_t>(pkt.size()));
        if (tracker && !pkt.empty()) tracker->Observe(pkt, true);
        // 20 bytes is the shortest IPv4 header, with the destination in bytes 16 to 19; a first
        // byte of 0x45 gives version 4. Other packets go to the tunnel.
        if (router && pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
          std::string dst = std::to_string(pkt[16]) + "." + std::to_string(pkt[17]) + "." +
                            std::to_string(pkt[18]) + "." + std::to_string(pkt[19]);
          auto [peer, ok] = router->Route(dst);
          // A failed peer write falls through, so the packet takes the tunnel instead.
          if (ok && peer && !peer->WriteFrame(pkt)) continue;
        }
        out.push_back(pkt);
      }
      if (out.empty()) continue;
      if (auto r = conn->WriteFrames(out); r.err) {
        done.TrySend({RelayEnd::EndLost, "outbound", r.err});
        return;
      }
    }
  });

  rt::WaitAny({&done.RecvReady(), &conn->Done()});
  result r;
  // A pump's own report is preferred to the bare closure when both are ready.
  if (auto first = done.TryRecv()) {
    r = std::move(*first);
  } else {
    r = {RelayEnd::EndLost, "closed", conn->CloseCause()};
  }
  log::Printf("tun: relay closed ({}, side={} err={})", String(r.end), r.side, r.err);
  cancel();
  stopKeepalive();
  conn->Close();
  // The pumps use this function's locals by reference, so they must finish before it returns.
  for (auto& t : pumps) t.join();
  return r.end;
}

}  // namespace nv::tun
