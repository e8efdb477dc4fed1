#include "client/mux/session.h"

#include <array>
#include <thread>

#include "client/mux/stream.h"
#include "common/net/fd_conn.h"
#include "common/rt/thread_name.h"

namespace nv::mux {

namespace {
const Error& ErrStreamOpenTimeout = Error::Sentinel("stream open timeout", ErrKind::kTimeout);
}  // namespace

Error VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return Error::New("backlog must be positive");
  if (c.EnableKeepAlive && c.KeepAliveInterval <= Duration::zero()) {
    return Error::New("keep-alive interval must be positive");
  }
  if (c.MaxStreamWindowSize < kInitialStreamWindow) {
    return Error::New("MaxStreamWindowSize must be larger than 262144");
  }
  if (c.ConnectionWriteTimeout <= Duration::zero()) {
    return Error::New("connection write timeout must be positive");
  }
  return Error();
}

Session::Session(net::StreamConnPtr conn, const Config& cfg, bool client)
    : conn_(std::move(conn)),
      cfg_(cfg),
      clock_(cfg.clock ? *cfg.clock : rt::SystemClock()),
      client_(client),
      next_id_(client ? 1 : 2),
      can_lead_(dynamic_cast<net::FdConn*>(conn_.get()) != nullptr) {}

Result<std::shared_ptr<Session>> Session::Client(net::StreamConnPtr conn, const Config& cfg) {
  if (Error e = VerifyConfig(cfg)) return e;
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, true));
  s->Start();
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(net::StreamConnPtr conn, const Config& cfg) {
  if (Error e = VerifyConfig(cfg)) return e;
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, false));
  s->Start();
  return s;
}

void Session::Start() {
  auto self = shared_from_this();
  std::thread([self] {
    rt::NameThisThread("nv-mux-read");
    self->ReadLoop();
  }).detach();
  if (cfg_.EnableKeepAlive) {
    std::thread([self] {
      rt::NameThisThread("nv-mux-ping");
      self->KeepAliveLoop();
    }).detach();
  }
}

bool Session::IsClosed() const { return shutdown_.Fired(); }

Error Session::CloseReason() const {
  std::lock_guard<std::mutex> l(mu_);
  return shutdown_err_;
}

size_t Session::NumStreams() const {
  std::lock_guard<std::mutex> l(mu_);
  return streams_.size();
}

void Session::SetNextStreamIDForTest(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  next_id_ = id;
}

Error Session::Close() {
  Shutdown(Error());
  return Error();
}

void Session::Shutdown(Error reason) {
  std::map<uint32_t, StreamPtr> streams;
  std::map<uint32_t, std::shared_ptr<rt::Event>> pings;
  std::deque<std::function<void()>> open_room;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_flag_) return;
    shutdown_flag_ = true;
    shutdown_err_ = reason;
    streams.swap(streams_);
    pings.swap(pings_);
    accept_q_.clear();
    open_room.swap(open_room_);
  }
  cv_.notify_all();
  for (auto& ready : open_room) ready();
  shutdown_.Fire();
  { std::lock_guard<std::mutex> l(role_mu_); }
  role_cv_.notify_all();
  conn_->Close();
  const Error why = reason ? reason : ErrSessionShutdown;
  for (auto& [id, s] : streams) s->ForceClose(why);
  for (auto& [id, ev] : pings) ev->Fire();
}

// One frame waiting for the writer role; lives on its sender's stack until it is written, or,
// posted, on the heap, freed by whoever writes or drops it.
struct Session::QueuedFrame {
  std::array<uint8_t, kHeaderSize> hdr;
  std::span<const uint8_t> payload;
  QueuedFrame* next = nullptr;
  bool posted = false;  // nobody waits for it, so nobody takes the role over for it
  bool done = false;
  Error err;
  std::condition_variable cv;  // done, or the role is free for this frame's sender
};

Session::~Session() {
  conn_->Close();
  // Posted frames nobody wrote (none are left unless a writer stopped without its turn).
  while (wq_head_) delete std::exchange(wq_head_, wq_head_->next);
}

namespace {
// Frames per carrier write: a socket takes at most 16 parts in one system call, and a large
// payload is one part beside its header.
constexpr size_t kBatchFrames = 8;
// Payloads up to this size are copied beside their header rather than sent as a part of their
// own.
constexpr size_t kCoalesce = 16 * 1024;
// What the role's holder writes for others after its own frame before it hands the role on:
// enough that a busy carrier rarely waits for a hand-over, little against one stream's window.
constexpr size_t kWriteOnAfterOwn = 1 << 20;
}  // namespace

Error Session::SendFrame(const Header& h, std::span<const uint8_t> payload) {
  return Send(h, payload, true);
}

Error Session::SendFrameFromReader(const Header& h) { return Send(h, {}, false); }

void Session::PostFrame(const Header& h, bool write_on) {
  {
    std::lock_guard<std::mutex> l(write_mu_);
    if (shutdown_.Fired()) return;
    if (writing_) {
      // The writer sends it with its next batch; it cannot hand the role on while a posted
      // frame leads the queue, since nobody would take the role for it.
      auto* f = new QueuedFrame;
      EncodeHeader(h, std::span<uint8_t, kHeaderSize>(f->hdr));
      f->posted = true;
      if (wq_tail_) {
        wq_tail_->next = f;
      } else {
        wq_head_ = f;
      }
      wq_tail_ = f;
      return;
    }
  }
  // Nobody writes: sent here (a writer that starts meanwhile is waited for, as before).
  (void)Send(h, {}, write_on);
}

Error Session::Send(const Header& h, std::span<const uint8_t> payload, bool write_on) {
  QueuedFrame f;
  EncodeHeader(h, std::span<uint8_t, kHeaderSize>(f.hdr));
  f.payload = payload;
  std::unique_lock<std::mutex> l(write_mu_);
  if (shutdown_.Fired()) return ErrSessionShutdown;
  if (wq_tail_) {
    wq_tail_->next = &f;
  } else {
    wq_head_ = &f;
  }
  wq_tail_ = &f;
  while (!f.done) {
    if (!writing_) {
      WriteQueued(l, f, write_on);
    } else {
      f.cv.wait(l);
    }
  }
  return f.err;
}

void Session::WriteQueued(std::unique_lock<std::mutex>& l, QueuedFrame& own, bool write_on) {
  writing_ = true;
  size_t after_own = 0;
  std::array<QueuedFrame*, kBatchFrames> batch;
  std::array<std::span<const uint8_t>, 2 * kBatchFrames> parts;
  Error err;
  while (wq_head_ && !err) {
    size_t n = 0, bytes = 0;
    while (wq_head_ && n < kBatchFrames) {
      batch[n++] = wq_head_;
      wq_head_ = wq_head_->next;
    }
    if (!wq_head_) wq_tail_ = nullptr;
    l.unlock();
    // Small frames are copied together (with the header of a large one after them), so the
    // carrier gets the same writes a frame at a time got, merged.
    struct Seg {
      size_t off, len;
      std::span<const uint8_t> ext;
    };
    std::array<Seg, 2 * kBatchFrames> segs;
    size_t nseg = 0, open_from = 0;
    wbuf_.clear();
    for (size_t i = 0; i < n; i++) {
      QueuedFrame& f = *batch[i];
      wbuf_.insert(wbuf_.end(), f.hdr.begin(), f.hdr.end());
      bytes += kHeaderSize + f.payload.size();
      if (f.payload.size() <= kCoalesce) {
        wbuf_.insert(wbuf_.end(), f.payload.begin(), f.payload.end());
        continue;
      }
      segs[nseg++] = {open_from, wbuf_.size() - open_from, {}};
      segs[nseg++] = {0, 0, f.payload};
      open_from = wbuf_.size();
    }
    if (wbuf_.size() > open_from) segs[nseg++] = {open_from, wbuf_.size() - open_from, {}};
    for (size_t i = 0; i < nseg; i++) {
      parts[i] = segs[i].ext.empty() && segs[i].len > 0
                     ? std::span<const uint8_t>(wbuf_.data() + segs[i].off, segs[i].len)
                     : segs[i].ext;
    }
    if (shutdown_.Fired()) {
      err = ErrSessionShutdown;
    } else {
      conn_->SetWriteDeadline(Clock_t::now() + cfg_.ConnectionWriteTimeout);
      net::IoResult r = nseg == 1 ? net::WriteAll(*conn_, parts[0])
                                  : conn_->WriteGather(std::span(parts.data(), nseg));
      if (r.err) {
        err = r.err.IsKind(ErrKind::kTimeout) ? ErrConnectionWriteTimeout : r.err;
        // Shutdown takes no write lock, so calling it here is safe; it closes the carrier,
        // which fails whatever another thread would still try to write.
        Shutdown(err);
      }
    }
    l.lock();
    for (size_t i = 0; i < n; i++) {
      QueuedFrame* f = batch[i];
      if (f->posted) {
        delete f;
        continue;
      }
      f->done = true;
      f->err = err;
      if (f != &own) f->cv.notify_one();
    }
    if (own.done) {
      after_own += bytes;
      if ((!write_on || after_own > kWriteOnAfterOwn) && !(wq_head_ && wq_head_->posted)) break;
    }
  }
  // After a failed write nothing more goes out: the session has ended.
  while (err && wq_head_) {
    QueuedFrame* f = wq_head_;
    wq_head_ = f->next;
    if (f->posted) {
      delete f;
      continue;
    }
    f->done = true;
    f->err = ErrSessionShutdown;
    f->cv.notify_one();
  }
  if (!wq_head_) wq_tail_ = nullptr;
  writing_ = false;
  // The next waiter takes the role over.
  if (wq_head_) wq_head_->cv.notify_one();
}

bool Session::NotifyOpenRoom(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(mu_);
  if (shutdown_flag_ || opens_in_flight_ < cfg_.AcceptBacklog) return false;
  open_room_.push_back(std::move(ready));
  return true;
}

Result<StreamPtr> Session::Open(bool wait) {
  StreamPtr s;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (shutdown_flag_) return ErrSessionShutdown;
    if (remote_go_away_) return ErrRemoteGoAway;
    if (!wait && opens_in_flight_ >= cfg_.AcceptBacklog) return StreamPtr();
    cv_.wait(l, [&] { return shutdown_flag_ || opens_in_flight_ < cfg_.AcceptBacklog; });
    if (shutdown_flag_) return ErrSessionShutdown;
    if (next_id_ >= UINT32_MAX - 1) return ErrStreamsExhausted;
    uint32_t id = next_id_;
    next_id_ += 2;
    s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kInit);
    streams_[id] = s;
    opens_in_flight_++;
    s->open_slot_held_ = true;
  }
  {
    std::lock_guard<std::mutex> l(s->mu_);
    std::weak_ptr<Stream> ws = s;
    s->open_timer_ = clock_.AfterFunc(cfg_.StreamOpenTimeout, [ws] {
      auto st = ws.lock();
      if (!st) return;
      bool unacked;
      {
        std::lock_guard<std::mutex> l2(st->mu_);
        unacked = st->state_ == Stream::State::kSYNSent && !st->dead_;
      }
      if (unacked) st->session_->Shutdown(ErrStreamOpenTimeout);
    });
  }
  if (Error e = s->SendWindowUpdate()) return e;
  return s;
}

Result<StreamPtr> Session::AcceptStream() {
  if (!cfg_.AcceptStreams) return ErrSessionShutdown;
  StreamPtr s;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return shutdown_flag_ || !accept_q_.empty(); });
    if (accept_q_.empty()) return ErrSessionShutdown;
    s = accept_q_.front();
    accept_q_.pop_front();
  }
  if (Error e = s->SendWindowUpdate()) return e;  // carries the ACK
  return s;
}

Error Session::GoAway() {
  {
    std::lock_guard<std::mutex> l(mu_);
    local_go_away_ = true;
  }
  return SendFrame(Header{0, Type::kGoAway, 0, 0, kGoAwayNormal});
}

Result<Duration> Session::Ping() {
  auto ev = std::make_shared<rt::Event>();
  uint32_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_flag_) return ErrSessionShutdown;
    id = ping_id_++;
    pings_[id] = ev;
  }
  const Time start = clock_.Now();
  auto timer = clock_.NewTimer(cfg_.ConnectionWriteTimeout);
  Error err = SendFrame(Header{0, Type::kPing, kFlagSYN, 0, id});
  if (!err) {
    int which = rt::WaitAny({ev.get(), timer.get()});
    if (which != 0) err = ErrKeepAliveTimeout;
  }
  timer->Stop();
  {
    std::lock_guard<std::mutex> l(mu_);
    pings_.erase(id);
    if (!err && shutdown_flag_) err = ErrSessionShutdown;
  }
  if (err) return err;
  return clock_.Now() - start;
}

void Session::KeepAliveLoop() {
  for (;;) {
    auto timer = clock_.NewTimer(cfg_.KeepAliveInterval);
    if (rt::WaitAny({&shutdown_, timer.get()}) == 0) {
      timer->Stop();
      return;
    }
    auto rtt = Ping();
    if (!rtt.ok()) {
      if (!shutdown_.Fired()) Shutdown(ErrKeepAliveTimeout);
      return;
    }
  }
}

void Session::RemoveStream(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  streams_.erase(id);
}

void Session::ReleaseOpenSlot() {
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> l(mu_);
    opens_in_flight_--;
    if (!open_room_.empty()) {
      ready = std::move(open_room_.front());
      open_room_.pop_front();
    }
  }
  cv_.notify_all();
  if (ready) ready();
}

}  // namespace nv::mux
