#include "client/transport/mux_transport.h"

#include <condition_variable>
#include <optional>

#include "common/net/readable_watch.h"

namespace nv::transport {

namespace {

// The connection Dial hands out: the stream, and its session's count released on Close.
class muxClientStream : public net::ForwardingConn {
 public:
  muxClientStream(mux::StreamPtr s, std::shared_ptr<muxClientSession> session)
      : ForwardingConn(std::move(s)), session_(std::move(session)) {}
  ~muxClientStream() override { Close(); }
  // Waiting for input without a thread is the stream's own.
  bool ReadableWithin(std::chrono::milliseconds wait) override {
    return inner_->ReadableWithin(wait);
  }
  Error WaitReadable() override { return inner_->WaitReadable(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }
  bool NotifyInput(std::function<void()> ready, InputSink sink) override {
    return inner_->NotifyInput(std::move(ready), std::move(sink));
  }
  bool OffersInput() const override { return inner_->OffersInput(); }
  bool WaitsForInput() const override { return inner_->WaitsForInput(); }
  size_t FirstWindow() const override { return inner_->FirstWindow(); }
  void LimitInput(std::function<size_t()> room) override { inner_->LimitInput(std::move(room)); }
  net::IoResult TryWrite(std::span<const uint8_t> b) override { return inner_->TryWrite(b); }
  bool WritableWithin(std::chrono::milliseconds wait) override {
    return inner_->WritableWithin(wait);
  }
  bool NotifyWritable(std::function<void()> ready) override {
    return inner_->NotifyWritable(std::move(ready));
  }
  Error Close() override {
    std::call_once(once_, [&] {
      closeErr_ = inner_->Close();
      session_->release();
    });
    return closeErr_;
  }

 private:
  std::shared_ptr<muxClientSession> session_;
  std::once_flag once_;
  Error closeErr_;
};

bool Graceful(const Error& e) {
  return e.Is(mux::ErrRemoteGoAway) || e.Is(mux::ErrStreamsExhausted);
}

}  // namespace

mux::Config MuxConfig() {
  mux::Config c;
  // The server has nothing to open toward a client: a stream it opens anyway is refused rather
  // than left waiting with its window's worth of data.
  c.AcceptStreams = false;
  return c;
}

net::StreamConnPtr muxClientSession::track(mux::StreamPtr stream) {
  {
    std::lock_guard<std::mutex> l(mu_);
    streams_++;
  }
  return std::make_shared<muxClientStream>(std::move(stream), shared_from_this());
}

void muxClientSession::retire(const Error& err) {
  bool close_now;
  {
    std::lock_guard<std::mutex> l(mu_);
    retired_ = true;
    close_now = !Graceful(err) || streams_ == 0;
  }
  if (close_now) session->Close();
}

void muxClientSession::release() {
  bool close_now;
  {
    std::lock_guard<std::mutex> l(mu_);
    streams_--;
    close_now = retired_ && streams_ == 0;
  }
  if (close_now) session->Close();
}

namespace {

using SessionResult = Result<std::shared_ptr<muxClientSession>>;

SessionResult StartSession(Result<net::StreamConnPtr> conn, const mux::Config& cfg) {
  if (!conn.ok()) return Error::Wrap("mux dial", conn.error());
  auto s = mux::Session::Client(*conn, cfg);
  if (!s.ok()) {
    (*conn)->Close();
    return Error::Wrap("mux session", s.error());
  }
  return std::make_shared<muxClientSession>(std::move(*s));
}

// One open: the carrier's running session, or a place among the opens waiting for its dial.
// Steps never overlap: each ends by handing over (to the dial's outcome) or by ending the open.
struct Opening : std::enable_shared_from_this<Opening> {
  std::shared_ptr<muxCarrier> carrier;
  mux::Config cfg;
  std::function<void(std::function<void(Result<net::StreamConnPtr>)>)> dial;
  std::function<void(Result<net::StreamConnPtr>)> done;
  bool retried = false;

  void Start() {
    std::unique_lock<std::mutex> l(carrier->mu);
    if (carrier->session && !carrier->session->session->IsClosed()) {
      auto s = carrier->session;
      l.unlock();
      return OpenOn(std::move(s));
    }
    carrier->waiting.push_back([self = shared_from_this()](SessionResult s) {
      if (!s.ok()) return self->End(s.error());
      self->OpenOn(std::move(*s));
    });
    if (std::exchange(carrier->dialing, true)) return;
    l.unlock();
    dial([c = carrier, cfg = cfg](Result<net::StreamConnPtr> conn) {
      SessionResult s = StartSession(std::move(conn), cfg);
      std::vector<std::function<void(SessionResult)>> waiting;
      {
        std::lock_guard<std::mutex> g(c->mu);
        c->dialing = false;
        if (s.ok()) c->session = *s;
        waiting.swap(c->waiting);
      }
      for (auto& w : waiting) w(s);
    });
  }

  void OpenOn(std::shared_ptr<muxClientSession> s) {
    // Never waits here, whoever calls: a blocking Dial may be handed its session on the thread
    // that ended another caller's dial, the watch's among them.
    auto stream = s->session->TryOpenStream();
    if (stream.ok() && !*stream) {
      // The backlog of unacknowledged opens is full: this open waits for an acknowledgement,
      // which comes on the carrier's reader, and goes on from the watch.
      if (s->session->NotifyOpenRoom([self = shared_from_this(), s] { self->Resume(s); })) return;
      return OpenOn(std::move(s));
    }
    if (stream.ok()) return End(s->track(std::move(*stream)));
    s->retire(stream.error());
    {
      std::lock_guard<std::mutex> l(carrier->mu);
      if (carrier->session == s) carrier->session.reset();
    }
    if (std::exchange(retried, true)) return End(stream.error());
    Start();
  }

  void Resume(std::shared_ptr<muxClientSession> s) {
    auto self = shared_from_this();
    if (net::ReadableWatch::Shared().Post([self, s] { self->OpenOn(s); })) return;
    OpenOn(std::move(s));
  }

  void End(Result<net::StreamConnPtr> r) {
    auto d = std::move(done);
    d(std::move(r));
  }
};

}  // namespace

void Mux::open(const std::string& address, CarrierDial dial,
               std::function<void(Result<net::StreamConnPtr>)> done) {
  auto o = std::make_shared<Opening>();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& e = sessions_[address];
    if (!e) e = std::make_shared<muxCarrier>();
    o->carrier = e;
  }
  o->cfg = cfg_;
  o->dial = std::move(dial);
  o->done = std::move(done);
  o->Start();
}

Result<net::StreamConnPtr> Mux::Dial(const std::string& address) {
  // The same steps; an open that waits for another caller's dial is handed its stream there.
  return WaitForDial([&](auto done) {
    open(
        address,
        [inner = inner_, address](std::function<void(Result<net::StreamConnPtr>)> dialled) {
          dialled(inner->Dial(address));
        },
        std::move(done));
  });
}

void Mux::DialAsync(const std::string& address,
                    std::function<void(Result<net::StreamConnPtr>)> done) {
  open(
      address,
      [inner = inner_, address](std::function<void(Result<net::StreamConnPtr>)> dialled) {
        inner->DialAsync(address, std::move(dialled));
      },
      std::move(done));
}

}  // namespace nv::transport
