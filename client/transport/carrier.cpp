#include "client/transport/carrier.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include "client/transport/resolve.h"
#include "client/transport/tcp.h"
#include "common/net/dial_parts.h"
#include "common/net/readable_watch.h"
#include "common/rt/workers.h"

namespace nv::transport {

Carrier::Carrier(Carrier&& o) noexcept
    : conn(std::move(o.conn)), limit(std::move(o.limit)), cancel(std::exchange(o.cancel, nullptr)) {}

Carrier& Carrier::operator=(Carrier&& o) noexcept {
  if (this != &o) {
    if (cancel) cancel();
    conn = std::move(o.conn);
    limit = std::move(o.limit);
    cancel = std::exchange(o.cancel, nullptr);
  }
  return *this;
}

Carrier::~Carrier() {
  if (cancel) cancel();
}

namespace {

// Whether the dial has steps that may wait on someone else: a name to look up, or a hook of the
// platform's. Those run on a worker; a dial without them runs on the caller's thread until the
// connect is under way.
bool MayWait(const CarrierOptions& o) {
  if (o.dial || o.protect) return true;
  auto hp = net::SplitHostPort(o.address);
  return hp && !hp->first.empty() && !net::IsIPLiteral(hp->first);
}

// One dial in progress. Steps never overlap: a step ends by parking on the watch (whose callback
// starts the next) or by ending the dial. The limit may run out at any time: while a step runs
// it only marks `limit_hit`, which the step honours before it parks and before it hands over,
// so the socket it holds is closed before done is called; while parked it ends the dial itself.
struct Dialing : std::enable_shared_from_this<Dialing> {
  enum class Phase { kRunning, kParked, kEnded };

  CarrierOptions opts;
  std::function<void(Result<Carrier>)> done;
  // The blocking entry: every step runs on its thread, which also does the waiting.
  bool blocking = false;
  Carrier carrier;
  std::string target;  // the address as connected to (resolved with Resolution::kHost)
  std::vector<net::SockAddr> addrs;
  size_t next = 0;
  Error last;
  std::function<bool()> unhook;

  std::mutex mu;
  Phase phase = Phase::kRunning;
  bool limit_hit = false;
  int fd = -1;
  uint64_t watch = 0;

  void Begin() {
    target = opts.resolve == Resolution::kHost ? resolveAddr(opts.address) : opts.address;
    // The limit starts once the name is resolved (Resolution::kHost has limits of its own).
    rt::Clock& clk = opts.clock ? *opts.clock : rt::SystemClock();
    rt::ContextPtr parent = opts.ctx ? opts.ctx : rt::Background();
    // Without a limit of its own the carrier runs under the caller's: a child context would
    // take its deadline on the system clock, whatever clock the caller's runs on.
    if (opts.limit > Duration::zero()) {
      std::tie(carrier.limit, carrier.cancel) = rt::WithTimeout(parent, opts.limit, clk);
    } else {
      carrier.limit = parent;
    }
    // The context does not keep the dial: a step in progress or the watch does.
    unhook = carrier.limit->AfterFunc([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->OnLimit();
    });

    auto platform = net::DialPlatform(opts.dial, opts.protect, target);
    if (!platform) return End(platform.error());
    if (*platform) {
      if (opts.keepalive > Duration::zero()) setKeepalive(**platform);
      return Finish(std::move(*platform));
    }
    auto found = net::LookupTCP(target);
    if (!found) return End(found.error());
    addrs = std::move(*found);
    Connect();
  }

  // Tries the addresses from `next` on until one connects at once, one is under way (parked),
  // or none is left.
  void Connect() {
    net::DialOptions d;
    // OpenTCPSocket has switched keepalive on: the control step is the protect hook's alone.
    if (opts.protect) d.control = protectControl(opts.protect);
    d.keepalive_period = opts.keepalive;
    while (next < addrs.size()) {
      if (LimitHit()) return End(net::ConnectEnded(target, *carrier.limit));
      const net::SockAddr& sa = addrs[next++];
      auto s = net::OpenTCPSocket(sa, d);
      if (!s) {
        last = s.error();
        continue;
      }
      if (::connect(*s, sa.get(), sa.len) == 0) return Connected(*s, sa);
      if (errno != EINPROGRESS) {
        last = net::ConnectError(target, errno);
        ::close(*s);
        continue;
      }
      return Park(*s);
    }
    End(last ? last : Errorf("dial tcp {}: no addresses", target));
  }

  void Park(int s) {
    if (blocking) return Wait(s);
    std::unique_lock<std::mutex> l(mu);
    if (limit_hit) {
      l.unlock();
      ::close(s);
      return End(net::ConnectEnded(target, *carrier.limit));
    }
    fd = s;
    phase = Phase::kParked;
    watch = net::ReadableWatch::Shared().WatchConnect(
        s, [self = shared_from_this()] { self->OnWritable(); });
    if (watch != 0) return;
    fd = -1;
    phase = Phase::kRunning;
    l.unlock();
    ::close(s);
    End(Errorf("dial tcp {}: the readiness watch is not running", target));
  }

  // The blocking entry's park: its thread waits anyway, so it waits for the socket itself
  // (the watch would only add a hand-over), looking at the limit every 50 ms.
  void Wait(int s) {
    for (;;) {
      if (LimitHit()) {
        ::close(s);
        return End(net::ConnectEnded(target, *carrier.limit));
      }
      pollfd p{s, POLLOUT, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) {
        Error e = Error::FromErrno("poll", errno);
        ::close(s);
        return End(e);
      }
      if (n > 0) return Writable(s);
    }
  }

  // On the watch's thread: the connect has finished, one way or the other.
  void OnWritable() {
    int s;
    {
      std::lock_guard<std::mutex> l(mu);
      if (phase != Phase::kParked) return;  // the limit ended the dial
      phase = Phase::kRunning;
      watch = 0;
      s = std::exchange(fd, -1);
    }
    Writable(s);
  }

  void Writable(int s) {
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr == 0) return Connected(s, addrs[next - 1]);
    ::close(s);
    last = net::ConnectError(target, soerr);
    if (next >= addrs.size()) return End(last);
    // The next address needs a new socket, and the protect hook may wait.
    if (opts.protect && !blocking) return rt::Go([self = shared_from_this()] { self->Connect(); });
    Connect();
  }

  void Connected(int s, const net::SockAddr& sa) {
    auto c = net::FdConn::NewTCP(s, sa.get());
    if (!c) {
      ::close(s);
      return End(c.error());
    }
    Finish(std::move(*c));
  }

  // The connection exists: it is the caller's unless the limit ran out first.
  void Finish(net::StreamConnPtr conn) {
    if (LimitHit() || carrier.limit->IsDone()) {
      conn->Close();
      return End(carrier.limit->Err());
    }
    carrier.conn = std::move(conn);
    End(Result<Carrier>(std::move(carrier)));
  }

  bool LimitHit() {
    std::lock_guard<std::mutex> l(mu);
    return limit_hit;
  }

  // From the context: on the clock's thread, or at once on the thread that registered it.
  void OnLimit() {
    int s;
    uint64_t w;
    {
      std::lock_guard<std::mutex> l(mu);
      if (phase != Phase::kParked) {
        limit_hit = true;  // the running step sees it
        return;
      }
      phase = Phase::kEnded;
      s = std::exchange(fd, -1);
      w = std::exchange(watch, 0);
    }
    net::ReadableWatch::Shared().Cancel(w);
    ::close(s);
    Deliver(net::ConnectEnded(target, *carrier.limit));
  }

  void End(Result<Carrier> r) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (phase == Phase::kEnded) return;
      phase = Phase::kEnded;
    }
    if (unhook) unhook();
    Deliver(std::move(r));
  }

  void Deliver(Result<Carrier> r) {
    if (!r) carrier = Carrier();  // stops the limit
    auto d = std::move(done);
    d(std::move(r));
  }
};

}  // namespace

namespace {

void Start(CarrierOptions opts, std::function<void(Result<Carrier>)> done, bool blocking) {
  auto d = std::make_shared<Dialing>();
  d->blocking = blocking;
  bool worker = !blocking && MayWait(opts);
  d->opts = std::move(opts);
  d->done = std::move(done);
  if (worker) {
    rt::Go([d] { d->Begin(); });
  } else {
    d->Begin();
  }
}

}  // namespace

void DialCarrierAsync(CarrierOptions opts, std::function<void(Result<Carrier>)> done) {
  Start(std::move(opts), std::move(done), false);
}

Result<Carrier> DialCarrier(const CarrierOptions& opts) {
  // The same steps, each on this thread: done has been called when Start returns.
  std::optional<Result<Carrier>> out;
  Start(opts, [&out](Result<Carrier> r) { out.emplace(std::move(r)); }, true);
  return std::move(*out);
}

}  // namespace nv::transport
