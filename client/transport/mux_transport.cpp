#include "client/transport/mux_transport.h"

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

Result<std::shared_ptr<muxClientSession>> Mux::ensureSession(const std::string& address,
                                                             muxSession& entry) {
  if (entry.session && !entry.session->session->IsClosed()) return entry.session;
  auto conn = inner_->Dial(address);
  if (!conn.ok()) return Error::Wrap("mux dial", conn.error());
  auto s = mux::Session::Client(*conn, cfg_);
  if (!s.ok()) {
    (*conn)->Close();
    return Error::Wrap("mux session", s.error());
  }
  entry.session = std::make_shared<muxClientSession>(std::move(*s));
  return entry.session;
}

Result<net::StreamConnPtr> Mux::Dial(const std::string& address) {
  std::shared_ptr<muxSession> entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& e = sessions_[address];
    if (!e) e = std::make_shared<muxSession>();
    entry = e;
  }
  std::lock_guard<std::mutex> l(entry->mu);
  auto cs = ensureSession(address, *entry);
  if (!cs.ok()) return cs.error();
  auto stream = (*cs)->session->OpenStream();
  if (stream.ok()) return (*cs)->track(std::move(*stream));

  (*cs)->retire(stream.error());
  entry->session.reset();
  cs = ensureSession(address, *entry);
  if (!cs.ok()) return cs.error();
  stream = (*cs)->session->OpenStream();
  if (!stream.ok()) {
    (*cs)->retire(stream.error());
    entry->session.reset();
    return stream.error();
  }
  return (*cs)->track(std::move(*stream));
}

}  // namespace nv::transport
