#include "client/mux/session.h"

#include <cstring>
#include <thread>

#include "client/mux/stream.h"
#include "common/net/fd_conn.h"

namespace nv::mux {

namespace {
const Error& ErrStreamOpenTimeout = Error::Sentinel("stream open timeout", ErrKind::kTimeout);
// Never leaves the session: a kick cut the wait for the next header short.
const Error& ErrKicked = Error::Sentinel("reader kicked", ErrKind::kTimeout);
// How long the reader role may stay unheld before the reader thread takes it back: longer than
// a relay's work between two reads, short against every timer of the protocol.
constexpr auto kRoleTakeBack = std::chrono::milliseconds(1);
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

Session::~Session() { conn_->Close(); }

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
  std::thread([self] { self->ReadLoop(); }).detach();
  if (cfg_.EnableKeepAlive) std::thread([self] { self->KeepAliveLoop(); }).detach();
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

bool Session::StreamReadsCarrierForTest() {
  std::lock_guard<std::mutex> l(role_mu_);
  return role_held_ && role_by_stream_;
}

Error Session::Close() {
  Shutdown(Error());
  return Error();
}

void Session::Shutdown(Error reason) {
  std::map<uint32_t, StreamPtr> streams;
  std::map<uint32_t, std::shared_ptr<rt::Event>> pings;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_flag_) return;
    shutdown_flag_ = true;
    shutdown_err_ = reason;
    streams.swap(streams_);
    pings.swap(pings_);
    accept_q_.clear();
  }
  cv_.notify_all();
  shutdown_.Fire();
  { std::lock_guard<std::mutex> l(role_mu_); }
  role_cv_.notify_all();
  conn_->Close();
  const Error why = reason ? reason : ErrSessionShutdown;
  for (auto& [id, s] : streams) s->ForceClose(why);
  for (auto& [id, ev] : pings) ev->Fire();
}

Error Session::SendFrame(const Header& h, std::span<const uint8_t> payload) {
  std::lock_guard<std::mutex> l(write_mu_);
  if (shutdown_.Fired()) return ErrSessionShutdown;
  conn_->SetWriteDeadline(Clock_t::now() + cfg_.ConnectionWriteTimeout);
  net::IoResult r;
  // Small frames go out in one carrier write; large payloads are not copied.
  constexpr size_t kCoalesce = 16 * 1024;
  if (payload.size() <= kCoalesce) {
    wbuf_.resize(kHeaderSize + payload.size());
    EncodeHeader(h, std::span<uint8_t, kHeaderSize>(wbuf_.data(), kHeaderSize));
    std::copy(payload.begin(), payload.end(), wbuf_.begin() + kHeaderSize);
    r = net::WriteAll(*conn_, wbuf_);
  } else {
    // Header and payload together: a socket sends both with one system call, so the peer
    // does not wake for the header alone.
    auto hdr = EncodeHeader(h);
    r = conn_->WriteParts({hdr, payload});
  }
  if (r.err) {
    Error e = r.err.IsKind(ErrKind::kTimeout) ? ErrConnectionWriteTimeout : r.err;
    // Shutdown takes no write lock, so calling it here is safe.
    Shutdown(e);
    return e;
  }
  return Error();
}

Result<StreamPtr> Session::OpenStream() {
  StreamPtr s;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (shutdown_flag_) return ErrSessionShutdown;
    if (remote_go_away_) return ErrRemoteGoAway;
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
  {
    std::lock_guard<std::mutex> l(mu_);
    opens_in_flight_--;
  }
  cv_.notify_all();
}

void Session::ReadLoop() {
  while (AwaitRole()) {
    Error err;
    for (;;) {
      woke_candidate_ = false;
      err = ReadFrame();
      if (err.Is(ErrKicked)) {
        err = Error();
        continue;
      }
      if (err) break;
      // The woken thread reads the next frames itself when it waits again.
      if (woke_candidate_ && !CompleteFrameBuffered()) break;
    }
    ReleaseRole(false);
    if (err) {
      EndOnReadError(err);
      return;
    }
  }
}

void Session::EndOnReadError(const Error& err) {
  // A carrier that ends or fails, like any protocol error, ends the session.
  Shutdown(err.Is(ErrEOF) || shutdown_.Fired() ? Error() : err);
}

Error Session::ReadFrame() {
  if (Error e = FillIn(kHeaderSize)) return e;
  auto h = DecodeHeader(TakeIn(kHeaderSize).first<kHeaderSize>());
  if (!h.ok()) return h.error();
  switch (h->type) {
    case Type::kData:
    case Type::kWindowUpdate:
      return HandleStreamFrame(*h);
    case Type::kPing:
      return HandlePing(*h);
    case Type::kGoAway:
      return HandleGoAway(*h);
  }
  return Error();
}

bool Session::AwaitRole() {
  std::unique_lock<std::mutex> l(role_mu_);
  bool was_free = false;
  uint64_t seen = role_takes_;
  for (;;) {
    if (shutdown_.Fired()) return false;
    if (!role_held_) {
      // Taken back only when it stayed unheld for a whole period: a relay between two reads
      // takes it again sooner.
      if (role_urgent_ || (was_free && role_takes_ == seen)) {
        TakeRoleLocked();
        role_by_stream_ = false;
        return true;
      }
      was_free = true;
      seen = role_takes_;
      role_cv_.wait_for(l, kRoleTakeBack);
    } else if (role_takes_ != seen) {
      was_free = false;
      seen = role_takes_;
      role_cv_.wait_for(l, kRoleTakeBack);
    } else {
      // One holder all along (a stream waiting for input): nothing to look at until it lets go.
      reader_asleep_ = true;
      role_cv_.wait(l);
      reader_asleep_ = false;
      was_free = false;
      seen = role_takes_;
    }
  }
}

void Session::TakeRoleLocked() {
  role_held_ = true;
  role_urgent_ = false;
  role_takes_++;
}

bool Session::TryTakeRole() {
  if (!can_lead_) return false;
  std::lock_guard<std::mutex> l(role_mu_);
  if (role_held_ || shutdown_.Fired()) return false;
  TakeRoleLocked();
  role_by_stream_ = true;
  return true;
}

void Session::ReleaseRole(bool urgent) {
  bool wake;
  {
    std::lock_guard<std::mutex> l(role_mu_);
    role_held_ = false;
    role_urgent_ = urgent;
    wake = urgent || reader_asleep_;
  }
  if (wake) role_cv_.notify_one();
}

void Session::KickReader() {
  std::lock_guard<std::mutex> l(role_mu_);
  if (!role_held_) return;
  kicks_++;
  // Long past: the carrier read in progress (or the next one) returns at once.
  (void)conn_->SetReadDeadline(Time(std::chrono::seconds(1)));
}

net::IoResult Session::ReadCarrier(std::span<uint8_t> buf, bool at_boundary) {
  for (;;) {
    auto r = conn_->Read(buf);
    if (!can_lead_ || !r.err || !r.err.IsKind(ErrKind::kTimeout)) return r;
    {
      std::lock_guard<std::mutex> l(role_mu_);
      if (kicks_seen_ == kicks_) return r;  // not a kick: nothing else sets a read deadline
      kicks_seen_ = kicks_;
      (void)conn_->SetReadDeadline(kNoDeadline);
    }
    if (r.n > 0) return {r.n, Error()};
    // Inside a frame the rest is on its way: read on, the holder looks again after it.
    if (at_boundary) return {0, ErrKicked};
  }
}

bool Session::CompleteFrameBuffered(uint32_t* id) const {
  if (InBuffered() < kHeaderSize) return false;
  auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(in_.get() + in_pos_, kHeaderSize));
  if (!h.ok()) return true;  // the next holder reports it
  if (id) *id = h->stream_id;
  return h->type != Type::kData || InBuffered() - kHeaderSize >= h->length;
}

void Session::LeadFor(Stream& s, bool write) {
  Error err;
  for (;;) {
    if (s.WaitOver(write)) {
      // Its frames already read ahead go with it: one Read takes them all.
      uint32_t id = 0;
      if (!CompleteFrameBuffered(&id) || id != s.ID()) break;
    }
    woke_candidate_ = false;
    err = ReadFrame();
    if (err.Is(ErrKicked)) {
      err = Error();
      continue;
    }
    if (err || woke_candidate_) break;
  }
  ReleaseRole(!err && CompleteFrameBuffered());
  if (err) EndOnReadError(err);
}

Error Session::FillIn(size_t need) {
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
  if (InBuffered() >= need) return Error();
  if (in_pos_ > 0) {
    std::memmove(in_.get(), in_.get() + in_pos_, InBuffered());
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  // What was buffered when the wait for this header began, across kicks.
  if (fill_had_ == kNoFill) fill_had_ = in_end_;
  while (in_end_ < need) {
    auto r = ReadCarrier(std::span<uint8_t>(in_.get() + in_end_, kReadAhead - in_end_), true);
    in_end_ += r.n;
    if (r.err) {
      if (in_end_ >= need) break;  // the next read reports it again
      if (r.err.Is(ErrKicked)) return r.err;
      const size_t had = fill_had_;
      fill_had_ = kNoFill;
      if (r.err.IsKind(ErrKind::kEof)) return in_end_ == had ? ErrEOF : ErrUnexpectedEOF;
      return r.err;
    }
  }
  fill_had_ = kNoFill;
  return Error();
}

Error Session::ReadIn(std::span<uint8_t> out) {
  const size_t k = std::min(out.size(), InBuffered());
  if (k > 0) std::memcpy(out.data(), TakeIn(k).data(), k);
  if (k == out.size()) return Error();
  size_t got = k;
  while (got < out.size()) {
    auto r = ReadCarrier(out.subspan(got), false);
    got += r.n;
    if (r.err) {
      if (got >= out.size()) return Error();
      if (r.err.IsKind(ErrKind::kEof)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return r.err;
    }
  }
  return Error();
}

Error Session::Discard(uint32_t n) {
  std::array<uint8_t, 4096> junk{};
  while (n > 0) {
    size_t k = std::min<size_t>(n, junk.size());
    if (Error e = ReadIn(std::span<uint8_t>(junk.data(), k))) return e;
    n -= static_cast<uint32_t>(k);
  }
  return Error();
}

Error Session::IncomingStream(uint32_t id) {
  bool refuse = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_flag_) return ErrSessionShutdown;
    if (local_go_away_) {
      refuse = true;
    } else if (streams_.count(id)) {
      // Fall through to send a protocol-error go-away outside the lock.
    } else if (accept_q_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) {
      refuse = true;  // backlog full: reset this one, keep the session
    } else {
      auto s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kSYNReceived);
      streams_[id] = s;
      accept_q_.push_back(s);
      cv_.notify_all();
      return Error();
    }
  }
  if (refuse) return SendFrame(Header{0, Type::kWindowUpdate, kFlagRST, id, 0});
  SendFrame(Header{0, Type::kGoAway, 0, 0, kGoAwayProtoErr});
  return ErrDuplicateStream;
}

Error Session::HandleStreamFrame(const Header& h) {
  if (h.flags & kFlagSYN) {
    if (Error e = IncomingStream(h.stream_id)) return e;
  }
  StreamPtr s;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) s = it->second;
  }
  if (!s) {
    // A stream we already dropped (or one we refused): skip its payload.
    return h.type == Type::kData ? Discard(h.length) : Error();
  }
  if (h.type == Type::kWindowUpdate) {
    s->IncreaseSendWindow(h.length, h.flags);
    return Error();
  }
  if (Error e = s->ProcessFlags(h.flags)) return e;
  return s->ReadData(h.length);
}

Error Session::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    return SendFrame(Header{0, Type::kPing, kFlagACK, 0, h.length});
  }
  std::shared_ptr<rt::Event> ev;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pings_.find(h.length);
    if (it != pings_.end()) ev = it->second;
  }
  if (ev) ev->Fire();
  return Error();
}

Error Session::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      std::lock_guard<std::mutex> l(mu_);
      remote_go_away_ = true;
      return Error();
    }
    case kGoAwayProtoErr:
      return ErrGoAwayProtocol;
    case kGoAwayInternalErr:
      return ErrGoAwayInternal;
    default:
      return ErrGoAwayUnknown;
  }
}

}  // namespace nv::mux
