// The reading side of a session: the reader role (who reads the carrier), reading frames and
// handing them to streams.
#include <cstring>

#include "client/mux/session.h"
#include "client/mux/stream.h"

namespace nv::mux {

namespace {
// Never leaves the session: a kick cut the wait for the next header short.
const Error& ErrKicked = Error::Sentinel("reader kicked", ErrKind::kTimeout);
// How long the reader role may stay unheld before the reader thread takes it back: longer than
// a relay's work between two reads, short against every timer of the protocol.
constexpr auto kRoleTakeBack = std::chrono::milliseconds(1);
}  // namespace

bool Session::StreamReadsCarrierForTest() {
  std::lock_guard<std::mutex> l(role_mu_);
  return role_held_ && role_by_stream_;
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
      if (woke_candidate_ && !CompleteFrameBuffered() && !KeepRole()) break;
    }
    FlushDeferred();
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

bool Session::KeepRole() { return interleaved_ && (InBuffered() > 0 || conn_->ReadPending()); }

Error Session::ReadFrame() {
  if (Error e = FillIn(kHeaderSize)) return e;
  DeferScope defer(*this);
  auto h = DecodeHeader(TakeIn(kHeaderSize).first<kHeaderSize>());
  if (!h.ok()) return h.error();
  switch (h->type) {
    case Type::kData:
      interleaved_ = h->stream_id != last_data_id_;
      last_data_id_ = h->stream_id;
      [[fallthrough]];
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
  FlushDeferred();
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

void Session::LeadFor(Stream& s, bool write, Time until) {
  Error err;
  for (;;) {
    if (s.WaitOver(write)) {
      // Its frames already read ahead go with it: one Read takes them all.
      uint32_t id = 0;
      if (!CompleteFrameBuffered(&id) || id != s.ID()) break;
    }
    if (until != kNoDeadline && !CompleteFrameBuffered()) {
      FlushDeferred();
      // A wait with a limit watches the carrier for what is left of it; a kick (this stream
      // closed, or given a deadline) ends that watch like any input.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock_t::now());
      if (left.count() <= 0 || !conn_->ReadableWithin(left)) break;
    }
    woke_candidate_ = false;
    err = ReadFrame();
    if (err.Is(ErrKicked)) {
      err = Error();
      continue;
    }
    if (err || (woke_candidate_ && !KeepRole())) break;
  }
  FlushDeferred();
  // What is left goes on at once on the reader thread: a complete frame, or, while many
  // streams' frames interleave, anything the carrier holds.
  ReleaseRole(!err && (CompleteFrameBuffered() || KeepRole()));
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
    if (streams_.count(id)) {
      // One of ours, or one the peer opened before: whichever, the peer no longer knows which
      // streams exist, and a reset would leave ours waiting. A protocol-error go-away follows
      // outside the lock.
    } else if (local_go_away_ || !cfg_.AcceptStreams) {
      refuse = true;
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
  // An end of stream that comes with data follows that data: a reader woken by it before the
  // payload is in (which may still be on its way over the carrier) would take the payload's
  // place for the stream's end, and the payload would then be dropped unread.
  if (Error e = s->ProcessFlags(h.flags & ~kFlagFIN)) return e;
  if (Error e = s->ReadData(h.length)) return e;
  return h.flags & kFlagFIN ? s->ProcessFlags(kFlagFIN) : Error();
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
