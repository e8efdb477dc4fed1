#include "client/transport/h2_session.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "client/transport/h2_memory.h"
#include "common/net/fd_conn.h"
#include "common/net/readable_watch.h"
#include "common/rt/memory.h"
#include "common/rt/waitable.h"
#include "common/rt/workers.h"

namespace nv::transport {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// How long a quiet carrier keeps its reader's worker: the gaps of a live stream are shorter, so
// they cost no watch and hand-over each.
constexpr std::chrono::milliseconds kQuietSpell{250};
// A read this large says the peer sends faster than the reader takes it in (a stream moving
// data), and the reader waits out a quiet spell after it. Less is a trickle at the peer's pace
// (a slow reader's credit, a window update, a ping): waiting for more would hold a worker, and
// what the worker's stack and heap touched, for every slow reader at once.
constexpr size_t kLiveRead = 16 * 1024;
// How long a writer on the watch's thread waits for the carrier at a time before it looks again
// at whether its wait is over (the session ended).
constexpr std::chrono::milliseconds kWatchWriterLook{20};
// Output gathered per carrier write.
constexpr size_t kSendBatch = 256 * 1024;
// DATA frames up to this size each way (the protocol's default is 16 KiB): fewer frames and
// fewer copies per tunnel write.
constexpr uint32_t kMaxFrame = 256 * 1024;
// How many windows' worth a stream's reader takes before its window is judged again.
constexpr size_t kJudgeAfterWindows = 1;
// Body a reader must take while keeping up before its window first grows: more than a local
// client's socket buffers swallow at once, so a client that reads slowly, and looks fast only
// until those are full, never earns more than the least window.
constexpr size_t kGrowAfter = 512 << 10;
// A reader that takes less than kJudgeAfterWindows windows in this long, with body waiting for
// it all the while, holds more than it drains quickly.
constexpr std::chrono::seconds kSlowSpell{1};

// A chunk of carrier input, from a pool the readers of every session share.
class ReadBuffer {
 public:
  ReadBuffer() : b_(Pool().Get()) {}
  ~ReadBuffer() { Pool().Put(std::move(b_)); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  uint8_t* get() { return b_.get(); }

 private:
  static rt::BufferPool& Pool() {
    // Never destroyed: sessions may read during exit.
    static rt::BufferPool* p = new rt::BufferPool(kReadChunk, 8);
    return *p;
  }
  std::unique_ptr<uint8_t[]> b_;
};

std::vector<nghttp2_nv> MakeNV(const H2Headers& h) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(h.size());
  for (const auto& [k, v] : h) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

Error NgError(std::string_view what, int rv) {
  return Errorf("http2: {}: {}", what, nghttp2_strerror(rv));
}

}  // namespace

// nghttp2 calls these with mu_ held (from mem_recv in the reader or mem_send in the sender or a
// writer), so they touch stream state directly.
struct H2Session::Callbacks {
  static H2Stream* StreamOf(nghttp2_session* ng, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  }

  static int OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    if (self->role_ != Role::kServer || f->hd.type != NGHTTP2_HEADERS ||
        f->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto s = std::shared_ptr<H2Stream>(new H2Stream(self->shared_from_this()));
    s->id_ = f->hd.stream_id;
    self->streams_[s->id_] = s;
    nghttp2_session_set_stream_user_data(ng, s->id_, s.get());
    return 0;
  }

  static int OnHeader(nghttp2_session* ng, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    H2Stream* s = StreamOf(ng, f->hd.stream_id);
    if (s == nullptr || f->hd.type != NGHTTP2_HEADERS || s->headers_done_) return 0;
    s->header_size_ += namelen + valuelen + 32;
    if (s->header_size_ > kH2MaxHeaderList || s->headers_.size() >= kH2MaxHeaderFields) {
      // nghttp2 still decodes the rest of the block (the table must stay in step) but hands
      // us no more of it, and resets the stream.
      s->headers_.clear();
      s->headers_.shrink_to_fit();
      if (!s->err_) {
        s->err_ = Errorf("http2: header block from the peer exceeds {} bytes or {} fields",
                         kH2MaxHeaderList, kH2MaxHeaderFields);
      }
      s->NotifyBoth();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->headers_.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                             std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    // The peer opened a window (or changed every stream's): writers that wait may go on.
    if (f->hd.type == NGHTTP2_WINDOW_UPDATE) self->WakeWritersLocked(f->hd.stream_id);
    if (f->hd.type == NGHTTP2_SETTINGS) self->WakeWritersLocked();
    H2Stream* s = f->hd.stream_id ? StreamOf(ng, f->hd.stream_id) : nullptr;
    if (s == nullptr) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !s->headers_done_) {
      std::string status = s->Header(":status");
      if (self->role_ == Role::kClient && status.size() == 3 && status[0] == '1') {
        s->headers_.clear();  // an interim answer; the final one follows
        s->header_size_ = 0;
      } else {
        s->headers_done_ = true;
        if (self->role_ == Role::kServer) {
          self->accept_q_.push_back(self->streams_[s->id_]);
          self->accept_cv_.notify_all();
        }
      }
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->remote_ended_ = true;
    }
    // A DATA frame's bytes were announced by OnData already; only header blocks and the end
    // of the body are news for a waiting reader.
    if (f->hd.type != NGHTTP2_DATA || s->remote_ended_) s->WakeReaderLocked();
    return 0;
  }

  static int OnData(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    H2Stream* s = StreamOf(ng, id);
    if (s == nullptr) {
      // Nobody will read it: give the window back at once.
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    // The connection's window is credited as body arrives: what a stream holds is bounded by
    // its own window, so a reader that stalls never holds back the other streams.
    nghttp2_session_consume_connection(ng, len);
    s->BufferLocked(data, len);
    // Woken once the read loop lets go of the lock, so the reader does not wake only to wait
    // for it while the rest of the input is parsed.
    if (self->to_wake_.empty() || self->to_wake_.back().get() != s) {
      auto it = self->streams_.find(id);
      if (it != self->streams_.end()) self->to_wake_.push_back(it->second);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* ng, int32_t id, uint32_t code, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    H2Stream* s = StreamOf(ng, id);
    if (s == nullptr) return 0;
    if (!s->err_) {
      s->err_ = code == NGHTTP2_NO_ERROR
                    ? ErrClosed
                    : Errorf("stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code));
    }
    s->wleft_ = 0;
    s->NotifyBoth();
    nghttp2_session_set_stream_user_data(ng, id, nullptr);
    self->streams_.erase(id);  // may drop the last owner of s: nothing touches s after this
    return 0;
  }

  static ssize_t ReadLength(nghttp2_session* ng, uint8_t, int32_t id, int32_t session_window,
                            int32_t stream_window, uint32_t max_frame, void*) {
    int64_t n = std::min<int64_t>({session_window, stream_window, max_frame});
    // nghttp2 grows its frame buffer to the length asked for and keeps it for the session's
    // life, even when the body then has nothing to give: asking only for what the writer has
    // keeps a session that sends little small.
    H2Stream* s = StreamOf(ng, id);
    n = std::min<int64_t>(n, s != nullptr ? static_cast<int64_t>(s->wleft_) : 0);
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  static ssize_t ReadBody(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void*) {
    H2Stream* s = StreamOf(ng, id);
    if (s != nullptr && s->wleft_ == 0 && s->local_end_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (s == nullptr || s->wleft_ == 0) return NGHTTP2_ERR_DEFERRED;
    size_t n = std::min(length, s->wleft_);
    std::memcpy(buf, s->wptr_, n);
    s->wptr_ += n;
    s->wleft_ -= n;
    if (s->wleft_ == 0) s->write_cv_.notify_all();
    return static_cast<ssize_t>(n);
  }
};

std::string H2Stream::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (k == name) return v;
  }
  return {};
}

bool H2Stream::ReadReadyLocked() const {
  const H2Session& ss = *session_;
  return rpos_ < rbuf_.size() || remote_ended_ || err_ || ss.err_ || ss.closing_;
}

void H2Stream::WakeReaderLocked() {
  read_cv_.notify_all();
  if (!on_readable_) return;
  session_->ready_calls_.push_back(std::move(on_readable_));
  on_readable_ = nullptr;
  session_->has_ready_calls_.store(true, std::memory_order_release);
}

bool H2Stream::WriteReadyLocked() const {
  const H2Session& ss = *session_;
  if (err_ || ss.err_ || ss.closing_) return true;
  return ss.pending_out_.size() < kSendBatch &&
         nghttp2_session_get_stream_remote_window_size(ss.ng_, id_) > 0 &&
         nghttp2_session_get_remote_window_size(ss.ng_) > 0;
}

void H2Stream::WakeWriterLocked() {
  if (!on_writable_) return;
  auto& w = session_->write_waiters_;
  w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& p) { return p.get() == this; }),
          w.end());
  session_->ready_calls_.push_back(std::move(on_writable_));
  on_writable_ = nullptr;
  session_->has_ready_calls_.store(true, std::memory_order_release);
}

void H2Session::WakeWritersLocked(int32_t id) {
  if (write_waiters_.empty()) return;
  auto waiters = write_waiters_;
  for (auto& s : waiters) {
    if (id == 0 || s->id_ == id) s->WakeWriterLocked();
  }
}

bool H2Stream::NotifyWritable(std::function<void()> ready) {
  H2Session& ss = *session_;
  {
    std::lock_guard<std::mutex> l(ss.mu_);
    auto it = ss.streams_.find(id_);
    if (!WriteReadyLocked() && it != ss.streams_.end()) {
      on_writable_ = std::move(ready);
      ss.write_waiters_.push_back(it->second);
      return true;
    }
  }
  // Room now: called at once, on another thread as a watch would.
  try {
    rt::Go(std::move(ready));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool H2Stream::WriteReady() {
  std::lock_guard<std::mutex> l(session_->mu_);
  return WriteReadyLocked();
}

bool H2Stream::WritableWithin(std::chrono::milliseconds wait) {
  const Time until = Clock_t::now() + wait;
  // A wake-up says room may be back (a window update, a drained queue): look again.
  while (!WriteReady()) {
    auto woken = std::make_shared<rt::Event>();
    if (!NotifyWritable([woken] { woken->Fire(); })) return false;
    if (!woken->Wait(until)) {
      CancelWritable();  // no waiter of ours is left for a later wake-up
      return WriteReady();
    }
  }
  return true;
}

void H2Stream::CancelWritable() {
  {
    std::lock_guard<std::mutex> l(session_->mu_);
    WakeWriterLocked();
  }
  session_->RunReadyCalls();
}

net::IoResult H2Stream::TryWrite(std::span<const uint8_t> buf) {
  H2Session& ss = *session_;
  std::unique_lock<std::mutex> l(ss.mu_);
  if (ss.err_) return {0, ss.err_};
  if (ss.closing_) return {0, ErrClosed};
  if (err_) return {0, err_};
  // A full send queue takes nothing more: the carrier is slow, the waiter is woken as it drains.
  if (buf.empty() || ss.pending_out_.size() >= kSendBatch) return {};
  wptr_ = buf.data();
  wleft_ = buf.size();
  nghttp2_session_resume_data(ss.ng_, id_);
  const int rv = ss.FillLocked(ss.pending_out_, kSendBatch);
  // What flow control held back stays the caller's: nothing reads the buffer after this.
  const size_t taken = buf.size() - wleft_;
  wptr_ = nullptr;
  wleft_ = 0;
  if (rv < 0) {
    l.unlock();
    ss.Fail(Error::New("http2: send: framing failed"));
    return {taken, ss.Err()};
  }
  if (!ss.err_) ss.KickLocked();
  l.unlock();
  ss.Flush();
  // Framing may have ended a stream whose reader is parked.
  ss.RunReadyCalls();
  return {taken, {}};
}

bool H2Stream::ReadPending() {
  std::lock_guard<std::mutex> l(session_->mu_);
  return ReadReadyLocked();
}

void H2Stream::StarveBeforeWait(std::unique_lock<std::mutex>& l) {
  if (ReadReadyLocked()) return;
  StarveLocked();
  // The credit that lets the peer send goes out before the wait for what it sends.
  if (!session_->flush_due_.load(std::memory_order_acquire)) return;
  l.unlock();
  session_->Flush(true);
  l.lock();
}

bool H2Stream::ReadableWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(session_->mu_);
  StarveBeforeWait(l);
  return read_cv_.wait_for(l, wait, [&] { return ReadReadyLocked(); });
}

Error H2Stream::WaitReadable() {
  std::unique_lock<std::mutex> l(session_->mu_);
  StarveBeforeWait(l);
  read_cv_.wait(l, [&] { return ReadReadyLocked(); });
  return {};
}

bool H2Stream::NotifyReadable(std::function<void()> ready) {
  {
    std::lock_guard<std::mutex> l(session_->mu_);
    if (ReadReadyLocked()) return false;
    StarveLocked();
    on_readable_ = std::move(ready);
  }
  // The credit the starving gave goes out; whoever it wakes is called elsewhere, never inside
  // this call.
  session_->Flush(true);
  return true;
}

net::IoResult H2Stream::Read(std::span<uint8_t> buf) {
  // Asked before the lock: it may be a system call.
  const size_t room = room_ ? room_() : SIZE_MAX;
  std::unique_lock<std::mutex> l(session_->mu_);
  StarveBeforeWait(l);
  read_cv_.wait(l, [&] { return ReadReadyLocked(); });
  auto r = ReadLocked(buf, room);
  l.unlock();
  // The credit for what was read goes out.
  session_->Flush(true);
  return r;
}

net::IoResult H2Stream::TryRead(std::span<uint8_t> buf) {
  const size_t room = room_ ? room_() : SIZE_MAX;
  std::unique_lock<std::mutex> l(session_->mu_);
  // Nothing yet: the caller waits with NotifyReadable, which tells the window it starves.
  if (!ReadReadyLocked()) return {};
  auto r = ReadLocked(buf, room);
  l.unlock();
  session_->Flush(true);
  return r;
}

net::IoResult H2Stream::ReadLocked(std::span<uint8_t> buf, size_t room) {
  H2Session& ss = *session_;
  // Closed here: nothing more is delivered. Ended by the peer or the carrier: what arrived
  // before the end is still read first.
  if (ss.closing_ && !ss.err_) return {0, ErrClosed};
  if (rpos_ < rbuf_.size()) {
    size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
    std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == rbuf_.size()) {
      // An idle stream keeps no buffer.
      std::vector<uint8_t>().swap(rbuf_);
      rpos_ = 0;
    } else if (const auto w = static_cast<size_t>(EffectiveWindowLocked());
               rbuf_.capacity() > 2 * w && rbuf_.size() - rpos_ <= w) {
      // The window shrank and the reader has caught up with it: keep no more room than the
      // peer may fill now.
      rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<ptrdiff_t>(rpos_));
      rpos_ = 0;
      rbuf_.shrink_to_fit();
    }
    if (ss.ng_ && !ss.err_ && n > 0) {
      FollowRoomLocked(room);
      // How fast the reader drains says nothing while its consumer holds it back.
      if (!behind_) TuneWindowLocked(n);
      CreditLocked(n);
    }
    return {n, {}};
  }
  if (remote_ended_) return {0, ErrEOF};
  return {0, err_ ? err_ : ss.err_};
}

void H2Stream::BufferLocked(const uint8_t* data, size_t len) {
  if (rpos_ > 0 && (rpos_ * 2 >= rbuf_.size() || rbuf_.size() + len > rbuf_.capacity())) {
    rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<ptrdiff_t>(rpos_));
    rpos_ = 0;
  }
  size_t want = rbuf_.size() + len;
  if (want > rbuf_.capacity()) {
    // Doubling as a vector does, but never past the window: the peer may send no more.
    size_t grown = std::min(rbuf_.capacity() * 2, static_cast<size_t>(EffectiveWindowLocked()));
    rbuf_.reserve(std::max(want, grown));
  }
  rbuf_.insert(rbuf_.end(), data, data + len);
}

void H2Stream::TuneWindowLocked(size_t n) {
  taken_ += n;
  const auto now = std::chrono::steady_clock::now();
  const bool spell_over = now - judged_at_ >= kSlowSpell;
  const bool whole = taken_ >= kJudgeAfterWindows * static_cast<size_t>(window_);
  if (!whole && !spell_over) return;
  // Judged once per window's worth read, or per spell when the reader takes less. A reader
  // that took a whole window and still had to wait for body is held back by the window (or
  // the network), not by itself: double it, once it has kept up for longer than a burst its
  // own sink swallows (a socket buffer filling up). One that never waited and took its window
  // in no less than a whole spell holds more than it drains quickly: halve it, so a stalled
  // reader is soon granted the least again. One that never waited but drains quickly keeps
  // its window: it is the bottleneck, and a smaller window would only starve it.
  int32_t w = window_;
  if (starved_) {
    kept_up_ += taken_;
    if (whole && kept_up_ >= kGrowAfter) w = std::min(window_ * 2, kH2StreamWindowMax);
  } else if (spell_over) {
    kept_up_ = 0;
    w = std::max(window_ / 2, kH2StreamWindowMin);
  }
  if (w != window_) SetWindowLocked(w);
  taken_ = 0;
  starved_ = false;
  judged_at_ = now;
}

void H2Stream::SetWindowLocked(int32_t w) {
  H2Session& ss = *session_;
  // A larger window goes out as a WINDOW_UPDATE; a smaller one holds back credit until the
  // stream is within it.
  if (nghttp2_session_set_local_window_size(ss.ng_, NGHTTP2_FLAG_NONE, id_, w) != 0) return;
  window_ = w;
  taken_ = 0;
  starved_ = false;
}

void H2Stream::FollowRoomLocked(size_t room) {
  // Behind once the consumer could not take two least windows: what the peer may already send
  // then still fits in its room, so the stream is left holding the small window only.
  const bool behind = room < 2 * static_cast<size_t>(kH2StreamWindowMin);
  if (behind == behind_) return;
  // A smaller window holds back credit until the stream is within it; the earned one, given
  // back, goes out as a WINDOW_UPDATE.
  const int32_t w = behind ? kH2StreamWindowBehind : window_;
  if (nghttp2_session_set_local_window_size(session_->ng_, NGHTTP2_FLAG_NONE, id_, w) != 0) return;
  behind_ = behind;
  withhold_ = behind ? static_cast<size_t>(window_ - kH2StreamWindowBehind) : 0;
  // The time spent behind is not judged as the reader's own pace.
  taken_ = 0;
  starved_ = false;
  judged_at_ = std::chrono::steady_clock::now();
}

void H2Stream::CreditLocked(size_t n) {
  H2Session& ss = *session_;
  owed_ += n;
  const size_t count = owed_ > withhold_ ? owed_ - withhold_ : 0;
  if (count == 0) return;
  owed_ -= count;
  // Credit is queued only once half a window is owed: most reads have nothing to send.
  nghttp2_session_consume_stream(ss.ng_, id_, count);
  if (nghttp2_session_want_write(ss.ng_) != 0) ss.KickLocked();
}

void H2Stream::StarveLocked() {
  starved_ = true;
  H2Session& ss = *session_;
  if (owed_ == 0 || !ss.ng_ || ss.err_ || ss.closing_ ||
      nghttp2_session_get_stream_local_window_size(ss.ng_, id_) != 0) {
    return;
  }
  withhold_ = 0;
  CreditLocked(0);
}

void H2Stream::LimitInput(std::function<size_t()> room) { room_ = std::move(room); }

size_t H2Stream::HeldBytes() {
  std::lock_guard<std::mutex> l(session_->mu_);
  return rbuf_.capacity();
}

int32_t H2Stream::RecvWindow() {
  std::lock_guard<std::mutex> l(session_->mu_);
  return window_;
}

net::IoResult H2Stream::Write(std::span<const uint8_t> buf) {
  H2Session& ss = *session_;
  std::unique_lock<std::mutex> l(ss.mu_);
  if (ss.err_) return {0, ss.err_};
  if (ss.closing_) return {0, ErrClosed};
  if (err_) return {0, err_};
  if (buf.empty()) return {};
  wptr_ = buf.data();
  wleft_ = buf.size();
  nghttp2_session_resume_data(ss.ng_, id_);
  // Frame the bytes here when the send queue has room: the writer then need not wait for the
  // send thread to be scheduled. Otherwise (or for what flow control holds back) the send
  // thread takes them as the queue drains and windows open.
  if (ss.pending_out_.size() < kSendBatch && ss.FillLocked(ss.pending_out_, kSendBatch) < 0) {
    l.unlock();
    ss.Fail(Error::New("http2: send: framing failed"));
    l.lock();
  }
  // A write framed in full returns at once; the sender puts it out.
  if (!ss.err_) ss.KickLocked();
  if (wleft_ == 0) {
    wptr_ = nullptr;
    l.unlock();
    ss.Flush();
    // Framing may have ended a stream whose reader is parked.
    ss.RunReadyCalls();
    return {buf.size(), {}};
  }
  l.unlock();
  ss.Flush(true);
  l.lock();
  if (net::ReadableWatch::OnWatchThread()) {
    ss.AwaitRoomOnWatchLocked(l, *this);
  } else {
    write_cv_.wait(l, [&] { return wleft_ == 0 || err_ || ss.err_ || ss.closing_; });
  }
  // The buffer is the caller's again: nothing may read it after this.
  size_t taken = buf.size() - wleft_;
  wleft_ = 0;
  wptr_ = nullptr;
  if (taken == buf.size()) return {taken, {}};
  if (ss.err_) return {taken, ss.err_};
  return {taken, ss.closing_ ? ErrClosed : err_};
}

Result<std::shared_ptr<H2Session>> H2Session::Start(net::StreamConnPtr raw, Role role,
                                                    H2Options opts) {
  auto self = std::shared_ptr<H2Session>(new H2Session(std::move(raw), role));
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, &Callbacks::ReadLength);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates are ours: a stream's follow its reader, the connection's the arrival of body.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = role == Role::kClient
               ? nghttp2_session_client_new3(&self->ng_, cbs, self.get(), opt, H2Memory())
               : nghttp2_session_server_new3(&self->ng_, cbs, self.get(), opt, H2Memory());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return NgError("new session", rv);

  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindowMin)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderList}};
  if (role == Role::kClient) settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  if (opts.max_streams)
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts.max_streams});
  self->inline_send_ = self->raw_->WritesWithoutWaiting();
  // A socket's half-close is a shutdown(); a stream over it (TLS) sends a record of its own.
  self->close_write_waits_ = dynamic_cast<net::FdConn*>(self->raw_.get()) == nullptr;
  rv = nghttp2_submit_settings(self->ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(self->ng_, NGHTTP2_FLAG_NONE, 0, kH2ConnWindow);
  if (rv != 0) return NgError("settings", rv);
  self->kick_ = true;

  // A turn, or a parked reader's watch, owns a reference: the session lives until both the
  // reader and the sender have seen the carrier end.
  {
    std::lock_guard<std::mutex> l(self->mu_);
    self->KickLocked();
  }
  // A client's preface goes out with its first request, in one write (or with whatever comes
  // first: the acknowledgement of the server's SETTINGS, a close).
  if (role == Role::kServer) self->Flush();
  self->ParkReader();
  return self;
}

H2Session::~H2Session() {
  if (ng_) nghttp2_session_del(ng_);
}

void H2Session::KickLocked() {
  kick_ = true;
  if (sending_ || send_ended_ || err_) return;
  if (inline_send_) {
    flush_due_.store(true, std::memory_order_release);
    return;
  }
  sending_ = true;
  try {
    rt::Go([self = shared_from_this()] { self->SendOn(true, false); });
  } catch (const std::system_error&) {
    // No worker now: the next kick tries again.
    sending_ = false;
  }
}

void H2Session::Flush(bool nested) {
  if (!flush_due_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    flush_due_.store(false, std::memory_order_relaxed);
    if (sending_ || send_ended_ || err_ || (!kick_ && pending_out_.empty())) return;
    sending_ = true;
  }
  SendOn(false, nested);
}

namespace {
std::function<void(std::function<void()>)>& ReaderStarter() {
  static std::function<void(std::function<void()>)> starter;
  return starter;
}
}  // namespace

void SetH2ReaderStarterForTest(std::function<void(std::function<void()>)> starter) {
  ReaderStarter() = std::move(starter);
}

void H2Session::StartReader() {
  try {
    auto turn = [self = shared_from_this()] { self->ReadTurn(); };
    if (const auto& starter = ReaderStarter()) {
      starter(std::move(turn));
    } else {
      rt::Go(std::move(turn));
    }
  } catch (const std::system_error& e) {
    Fail(Errorf("http2: no thread to read the carrier: {}", e.what()));
  }
}

void H2Session::ParkReader() {
  // Nothing the peer sends can be news before it has our preface: the first wait is the
  // watch's, not a worker's quiet spell, so a session whose peer is slow to answer holds none.
  {
    std::lock_guard<std::mutex> l(mu_);
    reading_ = true;
  }
  if (!raw_->WaitsForInput() || Park() != Parked::kYes) StartReader();
}

H2Session::Parked H2Session::Park() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (watch_writer_ != nullptr) return Parked::kWaitHere;
    if (std::exchange(read_again_, false)) return Parked::kReadHere;  // a report came meanwhile
    reading_ = false;
  }
  if (raw_->NotifyReadable([self = shared_from_this()] { self->CarrierReadable(); })) {
    return Parked::kYes;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (reading_) {
    // A writer on the watch's thread took the carrier meanwhile: it starts a turn when done.
    read_again_ = true;
    return Parked::kYes;
  }
  reading_ = true;
  return Parked::kReadHere;
}

void H2Session::CarrierReadable() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reading_) {
      // A writer on the watch's thread reads the carrier: it starts a turn when done.
      read_again_ = true;
      return;
    }
    reading_ = true;
  }
  if (net::ReadableWatch::OnWatchThread() && raw_->ReadsWithoutWaiting()) {
    WatchTurn();
  } else {
    StartReader();
  }
}

void H2Session::WatchTurn() {
  net::IoResult r;
  // The calls the input wakes are this turn's: the sender would otherwise run them elsewhere.
  std::vector<std::function<void()>> calls;
  size_t taken = 0;
  for (;;) {
    {
      ReadBuffer buf;
      // At most a trickle's worth over the turn: it stays short for every other connection.
      r = raw_->TryRead({buf.get(), kLiveRead - taken});
      if (r.n > 0) r = Feed(buf.get(), r, &calls);
    }
    taken += r.n;
    if (r.err) break;
    // A trickle's worth is a stream moving data: a worker reads on through its gaps. Otherwise
    // the reader parks again before the woken calls run, so a write among them that waits for
    // the peer's window may read the carrier itself.
    if (taken >= kLiveRead) {
      StartReader();
    } else if (const Parked p = Park(); p == Parked::kReadHere && r.n > 0) {
      // More is there at once (TLS hands on a record per read): read it here too.
      continue;
    } else if (p != Parked::kYes) {
      StartReader();
    }
    // What the input asks of us (a SETTINGS acknowledgement, credit) goes out with what the
    // woken calls write, in one write where they write at all.
    RunCalls(std::move(calls), false);
    Flush();
    return;
  }
  RunCalls(std::move(calls), false);
  if (raw_->ClosesWithoutWaiting()) {
    Fail(r.err);
    return;
  }
  try {
    rt::Go([self = shared_from_this(), err = r.err] { self->Fail(err); });
  } catch (const std::system_error&) {
    Fail(r.err);
  }
}

void H2Session::RunReadyCalls(bool elsewhere) {
  if (!has_ready_calls_.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> l(mu_);
    calls.swap(ready_calls_);
    has_ready_calls_.store(false, std::memory_order_relaxed);
  }
  RunCalls(std::move(calls), elsewhere);
}

void H2Session::RunCalls(std::vector<std::function<void()>> calls, bool elsewhere) {
  if (calls.empty()) return;
  if (elsewhere) {
    try {
      rt::Go([calls = std::move(calls)] {
        for (auto& c : calls) c();
      });
      return;
    } catch (const std::system_error&) {
      // No worker now: called here after all.
    }
  }
  for (auto& c : calls) c();
}

void H2Session::Fail(const Error& err, bool nested) {
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  bool close;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Once only: closing the carrier may call our own waiters on its readiness at once, on this
    // thread, and their failure comes back here.
    close = !carrier_closed_;
    carrier_closed_ = true;
    // A writer on the watch's thread reads the carrier: it closes it once its read is over.
    if (watch_reading_ && close) {
      close_after_read_ = true;
      close = false;
    }
    // Once we closed, the peer's end of stream is the close we asked for.
    if (!err_) err_ = !err || (closing_ && err.Is(ErrEOF)) ? ErrClosed : err;
    if (linger_) linger_->Stop();
    // Break the stream <-> session cycle; streams still held by callers keep the session.
    streams.swap(streams_);
    for (auto& [id, s] : streams) {
      nghttp2_session_set_stream_user_data(ng_, id, nullptr);
      s->NotifyBoth();
    }
    // Waiters of streams no longer in the map are woken as well, and none is kept: a stream
    // held here would keep the session alive through its own reference.
    WakeWritersLocked();
    write_waiters_.clear();
    accept_cv_.notify_all();
  }
  RunReadyCalls(nested);
  if (close) raw_->Close();
}

void H2Session::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    CloseLocked();
  }
  Flush();
  RunReadyCalls();
}

void H2Session::CloseLocked() {
  if (err_ || closing_) return;
  closing_ = true;
  for (auto& [id, s] : streams_) {
    // A writer still blocked gives up when it wakes; until then its bytes may still go out.
    s->local_end_ = true;
    nghttp2_session_resume_data(ng_, id);
    s->NotifyBoth();
  }
  accept_cv_.notify_all();
  std::weak_ptr<H2Session> self = weak_from_this();
  linger_ = rt::SystemClock().AfterFunc(kH2CloseLinger, [self] {
    if (auto s = self.lock()) s->Fail(ErrClosed);
  });
  KickLocked();
}

Error H2Session::Err() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

void H2Session::ReadTurn() {
  bool live = false;  // the last read came as from a stream moving data
  for (;;) {
    if (raw_->WaitsForInput() &&
        !(live ? raw_->ReadableWithin(kQuietSpell) : raw_->ReadPending())) {
      const Parked p = Park();
      if (p == Parked::kYes) return;
      if (p == Parked::kWaitHere) {
        live = true;
        continue;
      }
      // The carrier cannot be watched: this turn waits in the read.
    }
    auto r = ReadCarrier(false);
    live = r.n >= kLiveRead;
    if (r.err) {
      Fail(r.err);
      return;
    }
  }
}

net::IoResult H2Session::ReadCarrier(bool nested) {
  // Held only for the read and its parsing, not while the reader waits for input: a reader
  // that keeps its worker through a quiet spell keeps no buffer, however many do at once.
  ReadBuffer buf;
  auto r = Feed(buf.get(), raw_->Read({buf.get(), kReadChunk}));
  Flush(nested);
  RunReadyCalls(nested);
  return r;
}

net::IoResult H2Session::Feed(const uint8_t* data, net::IoResult r,
                              std::vector<std::function<void()>>* calls) {
  if (r.n == 0) return r;
  std::vector<std::shared_ptr<H2Stream>> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return {r.n, err_};
    ssize_t rv = nghttp2_session_mem_recv(ng_, data, r.n);
    if (rv < 0) {
      r.err = NgError("protocol", static_cast<int>(rv));
    } else {
      // Most of what comes in is body: the sender looks only at frames to answer or data
      // the peer's window updates released.
      const bool kick = nghttp2_session_want_write(ng_) != 0;
      if (kick) KickLocked();
      if (!nghttp2_session_want_read(ng_) && !kick) r.err = ErrEOF;
    }
    wake.swap(to_wake_);
    for (auto& s : wake) {
      if (s->on_readable_) s->WakeReaderLocked();
    }
    if (calls != nullptr && !ready_calls_.empty()) {
      calls->insert(calls->end(), std::make_move_iterator(ready_calls_.begin()),
                    std::make_move_iterator(ready_calls_.end()));
      ready_calls_.clear();
      has_ready_calls_.store(false, std::memory_order_relaxed);
    }
  }
  // Outside the lock: a woken thread finds it free.
  for (auto& s : wake) s->read_cv_.notify_all();
  return r;
}

void H2Session::AwaitRoomOnWatchLocked(std::unique_lock<std::mutex>& l, H2Stream& s) {
  auto done = [&] { return s.wleft_ == 0 || s.err_ || err_ || closing_; };
  // Only the peer's window updates, or the sender taking the queue, make room.
  auto may_read = [&] { return !reading_ && pending_out_.size() < kSendBatch; };
  watch_writer_ = &s;
  while (!done()) {
    if (send_parked_) {
      // The sender waits for the carrier's readiness, which is the watch's too: the writer sends
      // on in its place (the report, once the watch has it, finds the sender taken over).
      send_parked_ = false;
      l.unlock();
      (void)raw_->WritableWithin(kWatchWriterLook);
      SendOn(false, true);
      l.lock();
      continue;
    }
    if (!may_read()) {
      // A turn reads (and keeps its worker while this writer waits), or the sender has yet to
      // take the queue (it wakes this writer when it does).
      s.write_cv_.wait_for(l, kQuietSpell, [&] { return done() || may_read(); });
      continue;
    }
    // The reader is parked, and its wake-up is the watch's, which waits for this writer: the
    // writer reads in its place. The parked reader's call can come meanwhile only from a close
    // of the carrier, which Fail leaves to this writer until its read is over.
    reading_ = true;
    watch_reading_ = true;
    l.unlock();
    net::IoResult r;
    if (!raw_->WaitsForInput() || raw_->ReadableWithin(kWatchWriterLook)) r = ReadCarrier(true);
    l.lock();
    reading_ = false;
    watch_reading_ = false;
    if (close_after_read_) {
      close_after_read_ = false;
      l.unlock();
      raw_->Close();
      l.lock();
    }
    if (r.err) {
      l.unlock();
      Fail(r.err, true);
      l.lock();
      continue;
    }
    // What the window updates let through is framed here, as the write framed at first.
    if (!err_ && !closing_ && s.wleft_ > 0 && pending_out_.size() < kSendBatch) {
      if (FillLocked(pending_out_, kSendBatch) < 0) {
        l.unlock();
        Fail(Error::New("http2: send: framing failed"), true);
        l.lock();
      } else if (!pending_out_.empty()) {
        KickLocked();
        l.unlock();
        Flush(true);
        l.lock();
      }
    }
  }
  watch_writer_ = nullptr;
  if (read_again_ && !reading_ && !err_) {
    // The carrier's readiness was reported while this writer read: the reader goes on.
    read_again_ = false;
    reading_ = true;
    l.unlock();
    StartReader();
    l.lock();
  }
}

void H2Session::SendOn(bool wait, bool nested) {
  for (;;) {
    if (unsent_at_ < unsent_.size() && !PutUnsent(wait, nested)) return;
    // The batch is this call's: a session whose output has gone keeps no send buffer.
    std::vector<uint8_t> out;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (err_ || (!kick_ && pending_out_.empty())) {
        sending_ = false;
        return;
      }
      kick_ = false;
      if (!pending_out_.empty()) {
        out.swap(pending_out_);
        // The queue has room again for writers that found it full.
        WakeWritersLocked();
        if (watch_writer_ != nullptr) watch_writer_->write_cv_.notify_all();
      }
      if (int rv = FillLocked(out, kSendBatch); rv < 0) {
        send_ended_ = true;
        l.unlock();
        Fail(NgError("send", rv), nested);
        return;
      }
      if (out.size() >= kSendBatch) kick_ = true;  // more may be waiting
      if (closing_ && out.empty()) {
        send_ended_ = true;
        l.unlock();
        EndOutput(wait, nested);
        return;
      }
      if (closing_) kick_ = true;  // come back to see whether everything went out
    }
    if (!out.empty()) {
      auto r = wait ? net::WriteAll(*raw_, out) : raw_->TryWrite(out);
      if (!r.err && r.n < out.size()) {
        out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(r.n));
        unsent_ = std::move(out);
        unsent_at_ = 0;
      }
      if (r.err) {
        {
          std::lock_guard<std::mutex> l(mu_);
          send_ended_ = true;
        }
        Fail(r.err, nested);
        return;
      }
    }
    // Sending may have ended a stream whose reader is parked, or made room for a writer.
    RunReadyCalls(nested);
    // The carrier took only part: it has no room now, so its readiness says when to go on.
    if (unsent_at_ < unsent_.size()) {
      if (!ParkSender()) SendOnWorker();
      return;
    }
  }
}

bool H2Session::PutUnsent(bool wait, bool nested) {
  const std::span<const uint8_t> rest(unsent_.data() + unsent_at_, unsent_.size() - unsent_at_);
  auto r = wait ? net::WriteAll(*raw_, rest) : raw_->TryWrite(rest);
  unsent_at_ += r.n;
  if (r.err) {
    {
      std::lock_guard<std::mutex> l(mu_);
      send_ended_ = true;
    }
    Fail(r.err, nested);
    return false;
  }
  if (unsent_at_ < unsent_.size()) {
    if (!ParkSender()) SendOnWorker();
    return false;
  }
  std::vector<uint8_t>().swap(unsent_);
  unsent_at_ = 0;
  return true;
}

bool H2Session::ParkSender() {
  {
    std::lock_guard<std::mutex> l(mu_);
    send_parked_ = true;
    // A writer on the watch's thread waits for the queue to move: it sends on itself.
    if (watch_writer_ != nullptr) watch_writer_->write_cv_.notify_all();
    if (room_armed_) return true;  // a report is outstanding already
    room_armed_ = true;
  }
  if (raw_->NotifyWritable([self = shared_from_this()] { self->CarrierWritable(); })) return true;
  std::lock_guard<std::mutex> l(mu_);
  room_armed_ = false;
  // A writer on the watch's thread took the sender over meanwhile.
  if (!send_parked_) return true;
  send_parked_ = false;
  return false;
}

void H2Session::CarrierWritable() {
  {
    std::lock_guard<std::mutex> l(mu_);
    room_armed_ = false;
    if (!send_parked_) return;  // taken over by a writer on the watch's thread
    send_parked_ = false;
    if (err_) {
      std::vector<uint8_t>().swap(unsent_);
      unsent_at_ = 0;
      sending_ = false;
      return;
    }
  }
  SendOn(false, false);
}

void H2Session::SendOnWorker() {
  try {
    rt::Go([self = shared_from_this()] { self->SendOn(true, false); });
  } catch (const std::system_error&) {
    // No worker now: the next kick tries again.
    std::lock_guard<std::mutex> l(mu_);
    sending_ = false;
    kick_ = true;
  }
}

void H2Session::EndOutput(bool wait, bool nested) {
  RunReadyCalls(nested);
  // Everything is out. Closing now would reset the connection if the peer's window updates are
  // still unread here, and the peer would lose the tail it has not read yet: end our direction
  // instead and let the reader close once the peer does (or the linger timer, if it never does).
  auto end = [self = shared_from_this()] {
    if (self->raw_->CloseWrite()) self->Fail(ErrClosed);
  };
  if (wait || !close_write_waits_) return end();
  // The carrier's own end (TLS's close_notify) goes out once the carrier has room, so that it
  // never waits for room on this thread.
  if (raw_->NotifyWritable(end)) return;
  try {
    rt::Go(std::move(end));
  } catch (const std::system_error&) {
    // No worker to wait for room: the carrier closes without a half-close of its own.
    Fail(ErrClosed);
  }
}

int H2Session::FillLocked(std::vector<uint8_t>& out, size_t limit) {
  while (out.size() < limit) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &p);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    out.insert(out.end(), p, p + n);
  }
  return 0;
}

Error H2Session::SubmitWithBody(H2Stream& s, const H2Headers& hdrs, bool response, int status) {
  H2Headers all;
  if (response) all.emplace_back(":status", std::to_string(status));
  all.insert(all.end(), hdrs.begin(), hdrs.end());
  auto nv = MakeNV(all);
  nghttp2_data_provider prd{};
  prd.read_callback = &Callbacks::ReadBody;
  if (response) {
    int rv = nghttp2_submit_response(ng_, s.id_, nv.data(), nv.size(), &prd);
    if (rv != 0) return NgError("submit response", rv);
  } else {
    int32_t id = nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(), &prd, &s);
    if (id < 0) return NgError("submit request", id);
    s.id_ = id;
  }
  KickLocked();
  return {};
}

Result<std::shared_ptr<H2Stream>> H2Session::Request(const H2Headers& headers) {
  auto s = std::shared_ptr<H2Stream>(new H2Stream(shared_from_this()));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return err_;
    if (Error e = SubmitWithBody(*s, headers, false, 0)) return e;
    streams_[s->id_] = s;
  }
  Flush();
  return s;
}

bool H2Session::ResponseReadyLocked(const H2Stream& s) const {
  return s.headers_done_ || s.err_ || err_ || closing_;
}

Result<int> H2Session::AwaitResponse(H2Stream& s) {
  std::unique_lock<std::mutex> l(mu_);
  s.read_cv_.wait(l, [&] { return ResponseReadyLocked(s); });
  return ResponseLocked(s);
}

void H2Session::AwaitResponseAsync(std::shared_ptr<H2Stream> s,
                                   std::function<void(Result<int>)> done) {
  std::unique_lock<std::mutex> l(mu_);
  if (!ResponseReadyLocked(*s)) {
    // Woken by any header block of the stream (an interim one included, hence the loop), its
    // end, the session's failure or Close: all of them come through WakeReaderLocked.
    H2Stream& st = *s;
    st.on_readable_ = [self = shared_from_this(), s = std::move(s), done = std::move(done)] {
      self->AwaitResponseAsync(s, done);
    };
    return;
  }
  Result<int> r = ResponseLocked(*s);
  l.unlock();
  done(std::move(r));
}

Result<int> H2Session::ResponseLocked(const H2Stream& s) const {
  if (err_ || closing_) return err_ ? err_ : ErrClosed;
  if (!s.headers_done_) return s.err_;
  std::string st = s.Header(":status");
  int code = 0;
  for (char c : st) {
    if (c < '0' || c > '9' || code > 999) return Errorf("http2: bad :status {}", st);
    code = code * 10 + (c - '0');
  }
  if (st.size() != 3) return Errorf("http2: bad :status {}", st);
  return code;
}

Result<std::shared_ptr<H2Stream>> H2Session::Accept() {
  std::unique_lock<std::mutex> l(mu_);
  accept_cv_.wait(l, [&] { return !accept_q_.empty() || err_ || closing_; });
  if (err_ || closing_) return err_ ? err_ : ErrClosed;
  auto s = accept_q_.front();
  accept_q_.pop_front();
  return s;
}

Error H2Session::Respond(H2Stream& s, int status, const H2Headers& fields) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return err_;
    if (Error e = SubmitWithBody(s, fields, true, status)) return e;
  }
  Flush();
  return {};
}

}  // namespace nv::transport
