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
      nonblocking_(conn_->WritesWithoutWaiting()),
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
  // A deadline left from the carrier's set-up would keep its write readiness from being
  // watched, and the writer would find it full with nothing to wait on.
  if (nonblocking_) conn_->SetWriteDeadline(kNoDeadline);
  std::thread([self] {
    rt::NameThisThread("nv-mux-read");
    self->ReadLoop();
  }).detach();
  if (!nonblocking_) {
    std::thread([self] {
      rt::NameThisThread("nv-mux-write");
      self->WriterLoop();
    }).detach();
  }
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
  Shutdown(Error(), true);
  return Error();
}

void Session::Shutdown(Error reason, bool flush) {
  if (flush) FlushDeferred();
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
  std::vector<std::weak_ptr<Stream>> waiters;
  bool close_now = true;
  {
    std::lock_guard<std::mutex> l(write_mu_);
    waiters.swap(room_waiters_);
    if (flush && writing_ && !write_failed_) {
      // What streams queued before the close still goes out, then the writer ends the
      // carrier.
      close_now = false;
      std::weak_ptr<Session> ws = weak_from_this();
      flush_timer_ = clock_.AfterFunc(kCloseFlush, [ws] {
        if (auto s = ws.lock()) s->CloseCarrier();
      });
    } else {
      ctrl_.clear();
      data_.clear();
    }
  }
  writer_cv_.notify_all();
  room_cv_.notify_all();
  if (close_now) CloseCarrier();
  for (auto& w : waiters) {
    if (auto st = w.lock()) st->QueueRoom();
  }
  const Error why = reason ? reason : ErrSessionShutdown;
  for (auto& [id, s] : streams) s->ForceClose(why);
  for (auto& [id, ev] : pings) ev->Fire();
}

Session::~Session() { conn_->Close(); }

namespace {
// Below this the queue wakes writers that wait for room (half the bound: a wake-up frees room
// for several frames, not one).
constexpr size_t kQueueLow = 256 * 1024;
// Frames whose place among a stream's data means nothing to the peer, so they may go ahead of
// it: grants, acknowledgements, pings, go-aways. A stream's end follows its data.
bool IsControl(const Header& h) {
  if (h.type == Type::kData) return false;
  return h.type != Type::kWindowUpdate || (h.flags & (kFlagFIN | kFlagRST)) == 0;
}
}  // namespace

Error Session::SendFrame(const Header& h, std::span<const uint8_t> payload) {
  std::array<uint8_t, kHeaderSize> hdr;
  EncodeHeader(h, hdr);
  bool start;
  {
    std::lock_guard<std::mutex> l(write_mu_);
    if (write_failed_ || shutdown_.Fired()) return ErrSessionShutdown;
    auto& q = IsControl(h) ? ctrl_ : data_;
    q.insert(q.end(), hdr.begin(), hdr.end());
    q.insert(q.end(), payload.begin(), payload.end());
    queued_ += kHeaderSize + payload.size();
    if (!writing_ && DefersWrites()) {
      deferred_ = true;
      return Error();
    }
    start = !std::exchange(writing_, true);
  }
  if (!start) return Error();  // the writer under way takes it with its next batch
  if (nonblocking_) {
    Drain();
  } else {
    writer_cv_.notify_one();
  }
  return Error();
}

namespace {
// The session whose reader role this thread holds while it hands on what it read.
thread_local const Session* tl_reading = nullptr;
}  // namespace

Session::DeferScope::DeferScope(Session& s) : prev(std::exchange(tl_reading, &s)) {}
Session::DeferScope::~DeferScope() { tl_reading = prev; }

bool Session::DefersWrites() const { return nonblocking_ && tl_reading == this; }

void Session::FlushDeferred() {
  {
    std::lock_guard<std::mutex> l(write_mu_);
    if (!std::exchange(deferred_, false) || writing_ || write_failed_) return;
    if (ctrl_.empty() && data_.empty()) return;
    writing_ = true;
  }
  Drain();
}

bool Session::NextBatchLocked() {
  out_.clear();
  out_off_ = 0;
  if (ctrl_.empty() && data_.empty()) return false;
  if (ctrl_.empty()) {
    out_.swap(data_);
  } else {
    out_.swap(ctrl_);
    out_.insert(out_.end(), data_.begin(), data_.end());
    data_.clear();
  }
  return true;
}

void Session::WroteLocked(std::unique_lock<std::mutex>& l, size_t n) {
  const size_t before = queued_;
  out_off_ += n;
  queued_ -= n;
  written_ += n;
  if (before < kQueueLow || queued_ >= kQueueLow) return;
  auto waiters = std::move(room_waiters_);
  room_waiters_.clear();
  l.unlock();
  room_cv_.notify_one();
  for (auto& w : waiters) {
    if (auto st = w.lock()) st->QueueRoom();
  }
  l.lock();
}

void Session::Drain() {
  std::unique_lock<std::mutex> l(write_mu_);
  for (;;) {
    if (write_failed_) return;
    if (out_off_ == out_.size() && !NextBatchLocked()) {
      writing_ = false;
      // After the end of the session only a clean close's flush writes: it is over.
      const bool close = shutdown_.Fired();
      l.unlock();
      if (close) CloseCarrier();
      return;
    }
    l.unlock();
    auto r = conn_->TryWrite(std::span<const uint8_t>(out_).subspan(out_off_));
    if (r.err) return FailWrite(r.err);
    l.lock();
    WroteLocked(l, r.n);
    if (out_off_ < out_.size()) {
      // Full: the carrier's readiness goes on from here, on the watch's thread.
      const uint64_t park = ++parks_;
      l.unlock();
      std::weak_ptr<Session> ws = weak_from_this();
      if (conn_->NotifyWritable([ws] {
            if (auto s = ws.lock()) s->Drain();
          })) {
        std::lock_guard<std::mutex> g(write_mu_);
        // The carrier must take something within the timeout while output waits for it.
        if (parks_ == park && !write_failed_) ArmWriteTimer();
        return;
      }
      l.lock();  // room came already (or the carrier closed: the next write says so)
    }
  }
}

void Session::ArmWriteTimer() {
  // One timer at a time, looking at the progress since it was set when it fires: a carrier
  // that fills and drains all the time costs no timer per wait.
  if (write_timer_armed_) return;
  write_timer_armed_ = true;
  timer_written_ = written_;
  std::weak_ptr<Session> ws = weak_from_this();
  write_timer_ = clock_.AfterFunc(cfg_.ConnectionWriteTimeout, [ws] {
    auto s = ws.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> l(s->write_mu_);
      s->write_timer_armed_ = false;
      if (!s->writing_ || s->write_failed_) return;
      if (s->written_ != s->timer_written_) {
        s->ArmWriteTimer();  // it took something: the next period tells
        return;
      }
    }
    s->FailWrite(ErrConnectionWriteTimeout);
  });
}

void Session::WriterLoop() {
  std::unique_lock<std::mutex> l(write_mu_);
  for (;;) {
    writer_cv_.wait(l, [&] {
      return write_failed_ || !ctrl_.empty() || !data_.empty() || shutdown_.Fired();
    });
    if (write_failed_) return;
    if (!NextBatchLocked()) {
      // The session has ended and nothing is left (a clean close waited for this).
      writing_ = false;
      l.unlock();
      CloseCarrier();
      return;
    }
    while (out_off_ < out_.size()) {
      l.unlock();
      conn_->SetWriteDeadline(Clock_t::now() + cfg_.ConnectionWriteTimeout);
      auto r = net::WriteAll(*conn_, std::span<const uint8_t>(out_).subspan(out_off_));
      if (r.err) {
        return FailWrite(r.err.IsKind(ErrKind::kTimeout) ? ErrConnectionWriteTimeout : r.err);
      }
      l.lock();
      WroteLocked(l, r.n);
    }
    if (ctrl_.empty() && data_.empty()) writing_ = false;
  }
}

void Session::FailWrite(const Error& err) {
  std::vector<std::weak_ptr<Stream>> waiters;
  {
    std::lock_guard<std::mutex> l(write_mu_);
    if (write_failed_) return;
    write_failed_ = true;
    writing_ = false;
    ctrl_.clear();
    data_.clear();
    queued_ = 0;
    waiters.swap(room_waiters_);
    if (write_timer_) write_timer_->Stop();
  }
  writer_cv_.notify_all();
  room_cv_.notify_all();
  // Nothing queued goes out any more: the session has ended, and whatever waited in a clean
  // close for it closes the carrier now.
  Shutdown(shutdown_.Fired() ? Error() : err);
  CloseCarrier();
  for (auto& w : waiters) {
    if (auto st = w.lock()) st->QueueRoom();
  }
}

void Session::CloseCarrier() {
  std::call_once(carrier_closed_, [&] {
    {
      std::lock_guard<std::mutex> l(write_mu_);
      if (flush_timer_) flush_timer_->Stop();
    }
    conn_->Close();
  });
}

bool Session::QueueHasRoom() {
  std::lock_guard<std::mutex> l(write_mu_);
  return queued_ < kQueueMax || write_failed_ || shutdown_.Fired();
}

bool Session::NotifyQueueRoom(std::weak_ptr<Stream> s) {
  std::lock_guard<std::mutex> l(write_mu_);
  if (queued_ < kQueueMax || write_failed_ || shutdown_.Fired()) return false;
  room_waiters_.push_back(std::move(s));
  return true;
}

bool Session::AwaitQueueRoom(Time until) {
  if (tl_reading == this) FlushDeferred();
  std::unique_lock<std::mutex> l(write_mu_);
  auto room = [&] { return queued_ < kQueueMax || write_failed_ || shutdown_.Fired(); };
  if (room()) return true;
  // Woken one at a time: each that finds room passes the wake-up on while room is left, so
  // a hundred writers do not all wake for the few frames the queue has room for.
  room_waiting_++;
  const bool got = until == kNoDeadline ? (room_cv_.wait(l, room), true)
                                        : room_cv_.wait_until(l, until, room);
  room_waiting_--;
  if (room_waiting_ > 0 && queued_ < kQueueMax) room_cv_.notify_one();
  return got;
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
