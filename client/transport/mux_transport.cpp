#include "client/transport/mux_transport.h"

namespace nv::transport {

namespace {

// The connection Dial hands out: the stream, and its session's count released on Close.
class muxClientStream : public net::StreamConn {
 public:
  muxClientStream(mux::StreamPtr s, std::shared_ptr<muxClientSession> session)
      : s_(std::move(s)), session_(std::move(session)) {}
  ~muxClientStream() override { Close(); }
  net::IoResult Read(std::span<uint8_t> b) override { return s_->Read(b); }
  net::IoResult Write(std::span<const uint8_t> b) override { return s_->Write(b); }
  Error Close() override {
    std::call_once(once_, [&] {
      closeErr_ = s_->Close();
      session_->release();
    });
    return closeErr_;
  }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(Time t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return s_->SetWriteDeadline(t); }

 private:
  mux::StreamPtr s_;
  std::shared_ptr<muxClientSession> session_;
  std::once_flag once_;
  Error closeErr_;
};

bool Graceful(const Error& e) {
  return e.Is(mux::ErrRemoteGoAway) || e.Is(mux::ErrStreamsExhausted);
}

}  // namespace

mux::Config MuxConfig() { return mux::Config{}; }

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
