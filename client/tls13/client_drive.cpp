// The two drivers of the client's handshake engine: one that waits on the calling thread, one
// whose turns park on the carrier's readiness. Both run the same turn (Driver::Step): advance
// the engine over what has been read, send what it queued, then read more or end.
#include <atomic>
#include <optional>

#include "client/tls13/client_engine.h"
#include "common/net/fd_conn.h"
#include "common/rt/workers.h"

namespace nv::tls13 {

namespace {

// One handshake, driven to its end. Waiting, a turn reads and writes on its thread until the
// handshake ends. Parking, a turn that needs the carrier registers for its readiness as the last
// thing it does, so turns never overlap; Abort may end the handshake while one runs, and `ended_`
// decides which of the two calls done.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(net::StreamConnPtr raw, ClientConfig cfg, bool parks, bool close_on_failure,
         HandshakeDone done)
      : raw_(raw),
        engine_(std::move(raw), std::move(cfg)),
        parks_(parks),
        close_on_failure_(close_on_failure),
        done_(std::move(done)) {}

  void Step() {
    while (!ended_.load()) {
      RecordLayer& rl = engine_.records();
      ClientEngine::Want want = engine_.Advance();
      if (want == ClientEngine::Want::kFailed) {
        // The alert goes out if the carrier takes it; the connection is going away regardless.
        (void)(parks_ ? rl.TryFlush() : rl.Flush());
        return End(engine_.error());
      }
      if (Error e = parks_ ? rl.TryFlush() : rl.Flush()) return End(e);
      if (rl.OutPending()) {
        // The carrier is full: its readiness sends the rest on, then the turn runs again.
        if (!raw_->NotifyWritable([self = shared_from_this()] { self->Step(); })) End(ErrClosed);
        return;
      }
      if (want == ClientEngine::Want::kDone) return End(engine_.TakeConn());
      if (parks_) {
        // Nothing more to do until the server speaks, ends, or the carrier is closed.
        if (!raw_->NotifyReadable([self = shared_from_this()] { self->Readable(); }))
          End(ErrClosed);
        return;
      }
      Failure f;
      if (!rl.ReadOnce(f)) return End(f.err);
    }
  }

  void Abort(Error why) {
    if (ended_.exchange(true)) return;
    // The turn in progress, if any, fails on the closed carrier and ends nothing.
    raw_->Close();
    auto d = std::move(done_);
    d(std::move(why));
  }

 private:
  void Readable() {
    if (ended_.load()) return;
    Failure f;
    // The carrier is readable: this read does not wait.
    if (!engine_.records().ReadOnce(f)) return End(f.err);
    Step();
  }

  void End(Result<std::shared_ptr<TlsConn>> r) {
    if (ended_.exchange(true)) return;
    if (!r && close_on_failure_) raw_->Close();
    auto d = std::move(done_);
    d(std::move(r));
  }

  net::StreamConnPtr raw_;
  ClientEngine engine_;
  const bool parks_;
  const bool close_on_failure_;
  HandshakeDone done_;
  std::atomic<bool> ended_{false};
};

}  // namespace

Result<std::shared_ptr<TlsConn>> ClientHandshake(net::StreamConnPtr raw, const ClientConfig& cfg) {
  std::optional<Result<std::shared_ptr<TlsConn>>> out;
  auto d = std::make_shared<Driver>(std::move(raw), cfg, false, false,
                                    [&out](Result<std::shared_ptr<TlsConn>> r) {
                                      out.emplace(std::move(r));
                                    });
  d->Step();
  return std::move(*out);
}

std::function<void(Error)> ClientHandshakeAsync(net::StreamConnPtr raw, ClientConfig cfg,
                                                HandshakeDone done) {
  // Only a socket's readiness is watched; any other carrier is waited on by a worker.
  auto fd = std::dynamic_pointer_cast<net::FdConn>(raw);
  bool parks = fd && fd->IsSocket();
  auto d = std::make_shared<Driver>(std::move(raw), std::move(cfg), parks, true, std::move(done));
  std::function<void(Error)> abort = [weak = std::weak_ptr<Driver>(d)](Error why) {
    if (auto self = weak.lock()) self->Abort(std::move(why));
  };
  if (parks) {
    d->Step();
  } else {
    rt::Go([d] { d->Step(); });
  }
  return abort;
}

}  // namespace nv::tls13
