// http2Conn: one HTTP/2 stream as a byte stream (the response body in, the request body out on
// the client; the reverse on a test server). Deadlines are timers on the injected clock: one
// that passes while an operation is blocked closes the whole connection (an HTTP/2 body cannot
// be abandoned half way), and that operation returns the timeout error; one already past when
// an operation starts fails only that operation.
//
// Threading: one Read and one Write at a time; deadline setters and Close from any thread.
// `deadline_mu_` is never held across I/O; timer callbacks decide under it and close outside.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "client/transport/h2_session.h"
#include "common/rt/clock.h"

namespace nv::transport {

// The address of an HTTP/2 tunnel: network "h2c", the text as given.
inline net::Addr h2cAddr(std::string address) { return net::Addr{"h2c", std::move(address)}; }

class http2Conn : public net::StreamConn, public std::enable_shared_from_this<http2Conn> {
 public:
  // onClose: the dial's clean-up (ends the request and its carrier); runs once, from Close.
  static std::shared_ptr<http2Conn> New(std::shared_ptr<H2Stream> stream,
                                        std::function<void()> onClose, net::Addr local,
                                        net::Addr remote, rt::Clock& clock);
  ~http2Conn() override;

  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  // Adjacent parts (a tunnel frame's header and body) go into the stream as one write.
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override;
  // Always succeeds; later calls do nothing.
  Error Close() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(Time t) override { return SetDeadlines(true, true, t); }
  Error SetReadDeadline(Time t) override { return SetDeadlines(true, false, t); }
  Error SetWriteDeadline(Time t) override { return SetDeadlines(false, true, t); }
  // Waiting for the body is the session's: a quiet stream holds no thread.
  bool WaitsForInput() const override { return true; }
  bool ReadPending() override { return stream_->ReadPending(); }
  bool ReadableWithin(std::chrono::milliseconds wait) override {
    return stream_->ReadableWithin(wait);
  }
  Error WaitReadable() override { return stream_->WaitReadable(); }
  bool NotifyReadable(std::function<void()> ready) override;
  // The body is the session's memory: what has come is taken at once, so the set-up's steps
  // and the relay read it on the watch.
  net::IoResult TryRead(std::span<uint8_t> buf) override;
  bool ReadsWithoutWaiting() const override { return true; }
  // Close only ends the request: the session sends what is queued and the end on its own.
  bool ClosesWithoutWaiting() const override { return true; }
  // The peer may fill the least window unasked; beyond it, credit follows the consumer's room.
  size_t FirstWindow() const override { return kH2StreamWindowMin; }
  void LimitInput(std::function<size_t()> room) override { stream_->LimitInput(std::move(room)); }
  // Body goes into DATA frames as far as the peer's window and the session's send queue take
  // it; a writer that found no room waits without a thread (NotifyWritable).
  net::IoResult TryWrite(std::span<const uint8_t> buf) override;
  bool WritesWithoutWaiting() const override { return true; }
  // Room comes back with a window update or a drained queue, which NotifyWritable waits for
  // without a thread.
  bool WritableWithin(std::chrono::milliseconds wait) override {
    return stream_->WritableWithin(wait);
  }
  bool NotifyWritable(std::function<void()> ready) override;

 private:
  struct http2Deadline {
    Time at{};
    rt::TimerPtr timer;
    uint64_t generation = 0;
    bool active = false;
    bool timedOut = false;
  };
  http2Conn(std::shared_ptr<H2Stream> stream, std::function<void()> onClose, net::Addr local,
            net::Addr remote, rt::Clock& clock);
  Error beginIO(http2Deadline& d);
  Error endIO(http2Deadline& d, Error result);
  void Arm(http2Deadline& d);   // deadline_mu_ held
  void Stop(http2Deadline& d);  // deadline_mu_ held
  void OnTimer(http2Deadline* d, uint64_t generation);
  Error SetDeadlines(bool read, bool write, Time t);

  std::shared_ptr<H2Stream> stream_;
  std::function<void()> onClose_;
  net::Addr local_, remote_;
  rt::Clock& clock_;

  std::mutex readMu_, writeMu_;
  std::mutex deadline_mu_;  // guards closed_ and both deadline records
  http2Deadline readDeadline_, writeDeadline_;
  bool closed_ = false;
  std::once_flag closeOnce_;
};

}  // namespace nv::transport
