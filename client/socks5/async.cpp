#include "client/socks5/async.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "client/socks5/socks5.h"

namespace nv::socks5 {

namespace {

// One handshake in progress. Steps never overlap: the next is started only by the watch's
// callback, registered as the last thing a step does. The timer may end the handshake while a
// step runs; `ended` decides which of the two calls done.
struct Pending : std::enable_shared_from_this<Pending> {
  std::shared_ptr<net::FdConn> conn;
  std::function<void(Result<std::string>)> done;
  Handshaker h;
  std::array<uint8_t, 255 + 2> buf{};
  // The longest handshake a client may send at once: a greeting with every method, a request
  // with the longest name and its port.
  std::array<uint8_t, (2 + 255) + (4 + 1 + 255 + 2)> in{};
  std::atomic<bool> ended{false};
  rt::TimerPtr limit;

  void End(Result<std::string> r) {
    if (ended.exchange(true)) return;
    if (limit) limit->Stop();
    auto d = std::move(done);
    d(std::move(r));
  }

  void Step() {
    if (!conn->IsSocket()) return StepByRead();
    while (!ended.load()) {
      // What has come is looked at in one read, and only the handshake's own bytes are taken:
      // a client that sends its request with its greeting (and data after it) costs two reads,
      // not one per field, and what follows the request stays for the relay.
      net::IoResult r = conn->TryPeek(in);
      if (r.err) return Failed(r);
      if (r.n == 0) return Park();
      // Each step's answer goes out as the step ends (the next one's would take its place);
      // what was fed is taken from the socket once, when the handshake ends or wants more.
      size_t used = 0;
      std::optional<Result<std::string>> end;
      while (used < r.n && !end) {
        const size_t take = std::min(r.n - used, h.Need());
        Handshaker::Step step = h.Feed({in.data() + used, take});
        used += take;
        if (Error e = Handshaker::Send(*conn, step, false)) {
          end = e;
        } else if (step.then == Handshaker::Step::Then::kFail) {
          end = step.err;
        } else if (step.then == Handshaker::Step::Then::kDone) {
          end = h.Target();
        }
      }
      net::IoResult got = conn->TryRead({in.data(), used});
      if (!end && (got.err || got.n != used)) end = got.err ? got.err : ErrClosed;
      if (end) return End(std::move(*end));
    }
  }

  // A descriptor that is not a socket cannot be looked into: each step reads what it needs.
  void StepByRead() {
    while (!ended.load()) {
      net::IoResult r = conn->TryRead({buf.data(), h.Need()});
      if (r.err) return Failed(r);
      if (r.n == 0) return Park();
      Handshaker::Step step = h.Feed({buf.data(), r.n});
      if (Error e = Handshaker::Send(*conn, step, false)) return End(e);
      if (step.then == Handshaker::Step::Then::kFail) return End(step.err);
      if (step.then == Handshaker::Step::Then::kDone) return End(h.Target());
    }
  }

  void Failed(const net::IoResult& r) {
    if (!r.err.Is(ErrEOF)) return End(r.err);
    h.Feed({buf.data(), r.n});
    End(h.Ended());
  }

  // Nothing yet: the watch holds this handshake until the client speaks, ends or the limit
  // closes it.
  void Park() {
    if (!conn->NotifyReadable([self = shared_from_this()] { self->Step(); })) End(ErrClosed);
  }
};

}  // namespace

void HandshakeAsync(std::shared_ptr<net::FdConn> conn, rt::Clock& clock,
                    std::function<void(Result<std::string>)> done) {
  auto p = std::make_shared<Pending>();
  p->conn = std::move(conn);
  p->done = std::move(done);
  // The timer does not keep the handshake: the watch does while it waits, and once it has ended
  // there is nothing left to time.
  p->limit = clock.AfterFunc(kHandshakeTimeout, [weak = std::weak_ptr<Pending>(p)] {
    if (auto self = weak.lock()) self->End(ErrTimeout);
  });
  p->Step();
}

}  // namespace nv::socks5
