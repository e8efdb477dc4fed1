#include <algorithm>
#include <cstring>

#include "client/transport/quic_conn.h"
#include "client/transport/quic_conn_util.h"
#include "client/transport/quic_udp.h"

// Sending and pacing: packets written from the streams' chunks in turns, in bursts, one send
// quantum per pass.

namespace nv::transport::quic {

using detail::StoppedByPeer;

namespace {
// Send chunks offered to one packet write.
constexpr size_t kWriteVecs = 8;
// What one stream sends before the next stream with data has its turn.
constexpr size_t kStreamTurnBytes = 16 << 10;
}  // namespace

void QConn::ReturnCreditLocked() {
  for (auto& [id, s] : streams_) {
    const uint64_t n = s->credit_.exchange(0);
    const bool asked = s->want_credit_.exchange(false);
    if (n == 0 && !asked) continue;
    s->TuneWindowLocked(n);
  }
}

void QConn::WriteLocked(std::unique_lock<std::mutex>& l, const SendFn& send) {
  if (dead_ && closed_sent_) return;
  if (!dead_) ReturnCreditLocked();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = Now();
  // Packets gather in pktbuf_ and leave as one burst: equal sizes, the last one possibly
  // shorter, so a packet longer than the first or a short one ends the burst.
  // The system call goes out with the lock released, so that stream readers and writers are
  // not held up by it (pktbuf_ belongs to the loop, which alone calls this).
  // The path's packet size now (path MTU discovery may have raised it). Each packet is written
  // with room for the largest one, which a discovery probe may be; bursts stay in kBurstBytes.
  const size_t pmax = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPathPkt);
  // Pacing, once the handshake is done: one send quantum per pass at most. Whatever way the
  // pass ends, ngtcp2 is told what went out, sets the time of the next transmission from its
  // pacing rate, and holds packets until then (Expiry reports that time). Before that the
  // rate rests on a guessed round trip of a third of a second, which would hold 0-RTT data
  // back until the handshake had made it 1-RTT; the handshake's flights are few and small.
  const bool pacing = ngtcp2_conn_get_handshake_completed(conn_);
  const size_t quantum =
      pacing ? std::max(ngtcp2_conn_get_send_quantum(conn_), pmax) : SIZE_MAX;
  size_t written = 0;
  struct PaceOnExit {
    ngtcp2_conn* c;
    ngtcp2_tstamp ts;
    bool on;
    ~PaceOnExit() {
      if (on) ngtcp2_conn_update_pkt_tx_time(c, ts);
    }
  } pace{conn_, ts, pacing};
  size_t off = 0, seg = 0;
  auto sendUnlocked = [&](size_t len, size_t sz) {
    l.unlock();
    send(ps.path, {pktbuf_.get(), len}, sz);
    l.lock();
  };
  auto flush = [&] {
    if (off > 0) sendUnlocked(off, seg);
    off = seg = 0;
  };
  auto add = [&](size_t n) {  // a packet of n bytes was written at pktbuf_ + off
    if (seg != 0 && n > seg) {
      sendUnlocked(off, seg);
      std::memmove(pktbuf_.get(), pktbuf_.get() + off, n);
      off = 0;
      seg = 0;
    }
    if (seg == 0) seg = n;
    off += n;
    written += n;
    if (n < seg || off + pmax > kBurstBytes || off / seg >= kBurstPackets) flush();
  };
  // Streams with something to say first, then acknowledgements and control frames.
  std::vector<std::shared_ptr<QStream>> pending;
  for (auto& [id, s] : streams_) {
    s->TakeStagedLocked();
    if (!s->gone_ && (s->sent_ < s->end_ || (s->fin_queued_ && !s->fin_sent_))) {
      pending.push_back(s);
    }
  }
  // Turns, round-robin: each stream sends up to kStreamTurnBytes and the next one goes on,
  // starting after the stream that sent last in the pass before.
  std::rotate(pending.begin(),
              std::find_if(pending.begin(), pending.end(),
                           [&](const std::shared_ptr<QStream>& p) { return p->id_ > last_sent_id_; }),
              pending.end());
  std::vector<char> done(pending.size(), 0);
  size_t left = pending.size();
  bool paced = false;
  while (left > 0 && !paced) {
    for (size_t k = 0; k < pending.size() && !paced; k++) {
      if (done[k]) continue;
      auto& s = pending[k];
      auto finished = [&] {
        done[k] = 1;
        left--;
      };
      const size_t turn_end = written + kStreamTurnBytes;
      for (;;) {
        if (dead_) return;  // ended by another thread while a burst went out
        if (written >= quantum) {
          paced = true;
          break;
        }
        if (written >= turn_end) break;
        if (s->gone_ || (s->sent_ >= s->end_ && (!s->fin_queued_ || s->fin_sent_))) {
          finished();
          break;
        }
        // Several chunks at once, so that packets stay full across the chunk boundaries.
        ngtcp2_vec v[kWriteVecs];
        size_t nv = 0, vlen = 0;
        // From the chunk the last write reached, unless that one is gone or lies past what is
        // unsent now (everything goes again after a 0-RTT rejection).
        size_t i = 0;
        uint64_t base = s->chunk_base_;
        if (s->send_chunk_ >= s->chunks_dropped_ && s->send_chunk_base_ <= s->sent_) {
          i = static_cast<size_t>(s->send_chunk_ - s->chunks_dropped_);
          base = s->send_chunk_base_;
        }
        while (i < s->chunks_.size() && base + s->chunks_[i].size() <= s->sent_) {
          base += s->chunks_[i++].size();
        }
        s->send_chunk_ = s->chunks_dropped_ + i;
        s->send_chunk_base_ = base;
        for (; i < s->chunks_.size() && nv < kWriteVecs; i++) {
          auto& c = s->chunks_[i];
          const size_t skip = s->sent_ > base ? static_cast<size_t>(s->sent_ - base) : 0;
          v[nv++] = {reinterpret_cast<uint8_t*>(c.data()) + skip, c.size() - skip};
          vlen += c.size() - skip;
          base += c.size();
        }
        const bool last = s->sent_ + vlen >= s->end_;
        uint32_t flags = (last && s->fin_queued_) ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
        ngtcp2_ssize ndata = -1;
        auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pktbuf_.get() + off,
                                           kMaxPathPkt, &ndata, flags, s->id_, nv ? v : nullptr,
                                           nv, ts);
        if (n < 0) {
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            finished();
            break;
          }
          if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // The peer's STOP_SENDING shut our side: nothing more goes out, and nothing
            // written will be acknowledged, so a writer waiting for room must not wait on.
            s->fin_sent_ = true;
            s->sent_ = s->end_;
            s->EndWriteLocked(StoppedByPeer());
            finished();
            break;
          }
          flush();
          FailLocked(LibError("quic: write", static_cast<int>(n)));
          return;
        }
        if (ndata >= 0) {
          s->sent_ += static_cast<uint64_t>(ndata);
          if (flags && s->sent_ >= s->end_) s->fin_sent_ = true;
        }
        if (n == 0) {  // congestion window full
          flush();
          return;
        }
        add(static_cast<size_t>(n));
        last_sent_id_ = s->id_;
      }
    }
  }
  for (;;) {
    if (dead_) return;
    auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, pktbuf_.get() + off, kMaxPathPkt, ts);
    if (n < 0) {
      flush();
      FailLocked(LibError("quic: write", static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    add(static_cast<size_t>(n));
  }
  flush();
}

void QConn::Flush(const SendFn& send) {
  std::unique_lock<std::mutex> l(mu_);
  if (dead_) {
    if (!close_pkt_.empty()) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const std::string pkt = std::move(close_pkt_);
      close_pkt_.clear();
      send(ps.path, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()}, pkt.size());
    }
    return;
  }
  WriteLocked(l, send);
  NotifyAndUnlock(l);
}

void QConn::HandleExpiry(const SendFn& send) {
  std::unique_lock<std::mutex> l(mu_);
  if (dead_) return;
  if (Now() >= NoAnswerDeadlineLocked()) NoAnswerLocked();
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    struct Wake {
      QConn* c;
      std::unique_lock<std::mutex>& l;
      ~Wake() { c->NotifyAndUnlock(l); }
    } wake{this, l};
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      FailLocked(Error::New("quic: idle timeout", ErrKind::kTimeout));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      FailLocked(Error::New("quic: handshake timeout", ErrKind::kTimeout));
    } else {
      FailLocked(LibError("quic: timer", rv));
    }
    return;
  }
  WriteLocked(l, send);
  NotifyAndUnlock(l);
}

ngtcp2_tstamp QConn::Expiry() {
  std::lock_guard<std::mutex> l(mu_);
  return dead_ ? UINT64_MAX : std::min(ngtcp2_conn_get_expiry(conn_), NoAnswerDeadlineLocked());
}

void QConn::Shutdown(const SendFn& send) {
  std::unique_lock<std::mutex> l(mu_);
  if (!closed_sent_ && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pktbuf_.get(), kMaxPathPkt,
                                                &ccerr, Now());
    if (n > 0) send(ps.path, {pktbuf_.get(), static_cast<size_t>(n)}, static_cast<size_t>(n));
  }
  closed_sent_ = true;
  FailLocked(Error::New("quic: connection closed", ErrKind::kClosed));
  NotifyAndUnlock(l);
}

}  // namespace nv::transport::quic
