// The carrier of every tunnel connection: a Transport dials a full-duplex byte stream to a
// tunnel server. The start-up builds one Transport per process and every task shares it, so
// implementations hold no per-dial state and Dial is safe to call from any thread at once.
// A transport only carries bytes; the tunnel layer frames and seals everything itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/net/stream_conn.h"

namespace nv::transport {

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; fails with ErrClosed once Close was called.
  virtual Result<net::StreamConnPtr> Accept() = 0;
  // Unblocks a pending Accept; may be called from any thread, more than once.
  virtual Error Close() = 0;
  virtual net::Addr Addr() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a stream to "host:port" (a name, an IPv4 literal or a bracketed IPv6 literal). The
  // caller owns the connection and closes it.
  virtual Result<net::StreamConnPtr> Dial(const std::string& address) = 0;
  // Dial for a caller that must not wait (an event loop): done gets what Dial gives, once, on
  // whichever thread ends the dial; it must not wait. Where DialsWithoutWaiting is true no
  // thread waits for the server meanwhile (name lookups and the platform's hooks excepted,
  // which take a worker); the default runs Dial on the calling thread.
  virtual void DialAsync(const std::string& address,
                         std::function<void(Result<net::StreamConnPtr>)> done) {
    done(Dial(address));
  }
  virtual bool DialsWithoutWaiting() const { return false; }
  // The client never listens; transports that can offer a listening side for tests do.
  virtual Result<std::unique_ptr<Listener>> Listen(const std::string& address) = 0;
  // The type name the listening line of SOCKS mode prints for this transport
  // ("*transport.TCP", "*transport.Mux", ...): the application reads that line.
  virtual std::string TypeName() const = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// A dial started with a done callback, run to its end on this thread: what done was given. The
// blocking Dial of a transport whose steps run without a thread, so both run the same steps.
inline Result<net::StreamConnPtr> WaitForDial(
    const std::function<void(std::function<void(Result<net::StreamConnPtr>)>)>& start) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<net::StreamConnPtr>> out;
  start([&](Result<net::StreamConnPtr> r) {
    std::lock_guard<std::mutex> l(mu);
    out.emplace(std::move(r));
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace nv::transport
