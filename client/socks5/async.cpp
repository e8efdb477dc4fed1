#include "client/socks5/async.h"

#include <array>
#include <atomic>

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
  std::atomic<bool> ended{false};
  rt::TimerPtr limit;

  void End(Result<std::string> r) {
    if (ended.exchange(true)) return;
    if (limit) limit->Stop();
    auto d = std::move(done);
    d(std::move(r));
  }

  void Step() {
    while (!ended.load()) {
      net::IoResult r = conn->TryRead({buf.data(), h.Need()});
      if (r.err) {
        if (!r.err.Is(ErrEOF)) return End(r.err);
        h.Feed({buf.data(), r.n});
        return End(h.Ended());
      }
      if (r.n == 0) {
        // Nothing yet: the watch holds this handshake until the client speaks, ends or the
        // limit closes it.
        if (!conn->NotifyReadable([self = shared_from_this()] { self->Step(); })) {
          End(ErrClosed);
        }
        return;
      }
      Handshaker::Step step = h.Feed({buf.data(), r.n});
      if (Error e = Handshaker::Send(*conn, step, false)) return End(e);
      if (step.then == Handshaker::Step::Then::kFail) return End(step.err);
      if (step.then == Handshaker::Step::Then::kDone) return End(h.Target());
    }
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
