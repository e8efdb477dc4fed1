#include "client/transport/quic.h"

#include <algorithm>
#include <system_error>

#include "client/transport/quic_client.h"
#include "client/transport/quic_redial.h"
#include "common/net/readable_watch.h"
#include "common/rt/workers.h"

namespace nv::transport {

namespace {
// A deadline long past (Time{} would mean none): a stream only where credit is there now.
constexpr Time kAtOnce{Duration(1)};
}  // namespace

void QUIC::quicSession::close() {
  if (handshaking) retired.push_back(std::move(handshaking));
  for (auto* list : {&conns, &retired}) {
    for (auto& c : *list) {
      c->Close();
      c->Join();
    }
    list->clear();
  }
}

void QUIC::quicSession::prune() {
  // Connections that stopped answering take no new streams; dead ones go.
  for (auto& c : conns) {
    if (!c->Usable()) retired.push_back(std::move(c));
  }
  std::erase(conns, nullptr);
  std::erase_if(retired, [](const std::shared_ptr<quic::ClientConn>& r) {
    if (r->Alive() && r->conn()->StreamCount() > 0) return false;
    r->Close();
    r->Join();
    return true;
  });
  // The first connection is never a spare.
  if (!conns.empty()) conns.front()->SetSpare(false);
}

QUIC::~QUIC() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [addr, e] : sessions_) {
    std::lock_guard<std::mutex> el(e->mu);
    e->close();
  }
}

Duration QUIC::streamLimit() const {
  return StreamOpenTimeout > Duration::zero() ? StreamOpenTimeout : kQuicStreamOpenTimeout;
}

std::shared_ptr<QUIC::quicSession> QUIC::session(const std::string& address) {
  std::lock_guard<std::mutex> l(mu_);
  auto& e = sessions_[address];
  if (!e) e = std::make_shared<quicSession>();
  return e;
}

Result<std::shared_ptr<quic::ClientConn>> QUIC::newConn(const std::string& address,
                                                        quicSession& entry) {
  keepCaches(entry);
  auto c = quic::ClientConn::Dial(
      address, TLSConfig, ProtectFn, entry.sessionCache, entry.tokenStore,
      HandshakeTimeout > Duration::zero() ? HandshakeTimeout : kQuicHandshakeTimeout);
  if (!c.ok()) return c.error();
  adopt(entry, *c);
  return *c;
}

void QUIC::adopt(quicSession& entry, const std::shared_ptr<quic::ClientConn>& c) {
  c->SetSpare(!entry.conns.empty(),
              SpareLinger > Duration::zero() ? SpareLinger : quic::kSpareLinger);
  entry.conns.push_back(c);
}

void QUIC::keepCaches(quicSession& entry) {
  if (!entry.sessionCache) {
    entry.sessionCache = std::make_shared<quic::TicketCache>(32);
    entry.tokenStore = std::make_shared<quic::TokenStore>();
  }
}

std::shared_ptr<quic::ClientConn> QUIC::leastBusy(quicSession& entry) {
  return *std::min_element(entry.conns.begin(), entry.conns.end(), [](auto& a, auto& b) {
    return a->conn()->StreamCount() < b->conn()->StreamCount();
  });
}

bool QUIC::wantsConn(quicSession& entry) {
  const bool all_busy = std::all_of(entry.conns.begin(), entry.conns.end(),
                                    [](auto& c) { return c->conn()->StreamCount() > 0; });
  return entry.conns.empty() || (all_busy && entry.conns.size() < kQuicMaxConnsPerServer);
}

std::shared_ptr<quic::QStream> QUIC::streamAtOnce(quicSession& entry) {
  for (auto& c : entry.conns) {
    if (!c->Usable()) continue;  // retired by the next prune
    auto s = c->conn()->OpenStream(kAtOnce);
    if (s.ok()) {
      c->Wake();
      return *s;
    }
  }
  return nullptr;
}

Result<std::shared_ptr<quic::QStream>> QUIC::openStream(const std::string& address) {
  auto entry = session(address);
  const Time limit = Clock_t::now() + streamLimit();
  bool waited_for_closing = false;
  // A connection that ends under a dial is replaced once (the stream opened on it, or the
  // wait for its credit, failed with it).
  for (int ended = 0;;) {
    std::shared_ptr<quic::ClientConn> wait_on;
    Time until = limit;
    {
      std::lock_guard<std::mutex> l(entry->mu);
      entry->prune();
      if (auto s = streamAtOnce(*entry)) return s;
      // None free. Streams of ours that are closing give their credit back within about a
      // round trip: worth a short wait before a whole connection.
      if (!waited_for_closing) {
        for (auto& c : entry->conns) {
          if (c->conn()->ClosingStreams() > 0) {
            wait_on = c;
            until = std::min(limit, Clock_t::now() + kQuicClosingCreditWait);
            waited_for_closing = true;
            break;
          }
        }
      }
      // Another connection helps only when each one's credit is spent on streams of ours (a
      // server that grants a connection no stream at all would grant the next one none
      // either): then it is opened now, else the dial waits for credit.
      if (!wait_on && wantsConn(*entry)) {
        auto c = newConn(address, *entry);
        if (!c.ok() && entry->conns.empty()) return c.error();
        if (c.ok()) {
          auto s = (*c)->conn()->OpenStream(kAtOnce);
          if (s.ok()) {
            (*c)->Wake();
            return *s;
          }
          wait_on = *c;
        }
      }
      if (!wait_on) {
        wait_on = leastBusy(*entry);
      }
    }
    auto s = wait_on->conn()->OpenStream(until);
    if (s.ok()) {
      wait_on->Wake();
      return *s;
    }
    if (wait_on->Alive()) {
      if (until < limit) continue;  // the short wait for closing streams: look again
      // Within the limit on a live connection, no stream: the dial fails and the connection
      // stays (it carries other streams, or the server grants it none yet).
      return s.error();
    }
    if (ended++ > 0) return s.error();
  }
}

net::StreamConnPtr QUIC::carried(const std::string& address, std::shared_ptr<quic::QStream> s) {
  quic::RedialStream::OpenFn again;
  if (auto self = weak_from_this(); !self.expired()) {
    again = [self, address]() -> Result<std::shared_ptr<quic::QStream>> {
      auto t = self.lock();
      if (!t) return ErrClosed;
      return t->openStream(address);
    };
  }
  return net::StreamConnPtr(std::make_shared<quic::RedialStream>(std::move(s), std::move(again)));
}

Result<net::StreamConnPtr> QUIC::Dial(const std::string& address) {
  auto s = openStream(address);
  if (!s.ok()) return s.error();
  return carried(address, std::move(*s));
}

struct QUIC::AsyncOpen {
  std::string address;
  std::shared_ptr<quicSession> entry;
  DialDone done;
  Time limit{};  // the stream limit, by clk(), from the first look on a worker
  bool waited_for_closing = false;
  int ended = 0;  // connections that ended under this dial
  std::atomic<bool> released{false};

  // The dials queued behind this one, now free to look again (once).
  std::vector<std::function<void()>> unqueue() {
    if (released.exchange(true)) return {};
    std::vector<std::function<void()>> queued;
    std::lock_guard<std::mutex> l(entry->queue_mu);
    entry->opening = false;
    queued.swap(entry->queued);
    return queued;
  }
  void release() {
    for (auto& q : unqueue()) q();
  }
  void finish(Result<net::StreamConnPtr> r) {
    auto queued = unqueue();
    done(std::move(r));
    for (auto& q : queued) q();
  }
};

namespace {
// A dial's next step, off the thread that woke it (a connection's engine, the timer thread):
// on the watch, or a worker when the watch cannot take it.
void GoOn(std::function<void()> step) {
  if (net::ReadableWatch::Shared().Post(step)) return;
  try {
    rt::Go(step);  // a copy: the catch below still runs it
  } catch (const std::system_error&) {
    step();
  }
}

void OnWorker(std::function<void()> step) {
  try {
    rt::Go(step);
  } catch (const std::system_error&) {
    step();  // no worker now: here, as Dial's callers do
  }
}
}  // namespace

void QUIC::DialAsync(const std::string& address,
                     std::function<void(Result<net::StreamConnPtr>)> done) {
  auto self = weak_from_this().lock();
  if (!self) return done(Dial(address));
  auto entry = session(address);
  {
    // A connection that grants a stream now: nothing to wait for. The pool is busy only while
    // a dial makes a connection or looks for a stream.
    std::unique_lock<std::mutex> l(entry->mu, std::try_to_lock);
    if (l.owns_lock()) {
      if (auto s = streamAtOnce(*entry)) {
        l.unlock();
        return done(carried(address, std::move(s)));
      }
    }
  }
  {
    // One dial of an address looks for a connection at a time, as Dial's do on the pool; the
    // others wait without a worker until it has a stream or parks, and then look again.
    std::lock_guard<std::mutex> l(entry->queue_mu);
    if (entry->opening) {
      entry->queued.push_back([self, address, done = std::move(done)]() mutable {
        self->DialAsync(address, std::move(done));
      });
      return;
    }
    entry->opening = true;
  }
  auto op = std::make_shared<AsyncOpen>();
  op->address = address;
  op->entry = entry;
  op->done = std::move(done);
  OnWorker([self, op] { self->openAsync(op); });
}

void QUIC::openAsync(const std::shared_ptr<AsyncOpen>& op) {
  auto& entry = op->entry;
  if (op->limit == Time{}) op->limit = clk().Now() + streamLimit();
  std::shared_ptr<quic::ClientConn> c, wait_on;
  Time until = op->limit;
  {
    std::unique_lock<std::mutex> l(entry->mu);
    entry->prune();
    if (auto s = streamAtOnce(*entry)) {
      l.unlock();
      return op->finish(carried(op->address, std::move(s)));
    }
    // As openStream: streams of ours that are closing give their credit back within about a
    // round trip, worth a short wait before a whole connection.
    if (!op->waited_for_closing) {
      for (auto& k : entry->conns) {
        if (k->conn()->ClosingStreams() > 0) {
          wait_on = k;
          until = std::min(op->limit, clk().Now() + kQuicClosingCreditWait);
          op->waited_for_closing = true;
          break;
        }
      }
    }
    if (!wait_on && wantsConn(*entry)) {
      keepCaches(*entry);
      auto started = quic::ClientConn::Start(
          op->address, TLSConfig, ProtectFn, entry->sessionCache, entry->tokenStore,
          HandshakeTimeout > Duration::zero() ? HandshakeTimeout : kQuicHandshakeTimeout);
      if (!started.ok() && entry->conns.empty()) {
        l.unlock();
        return op->finish(started.error());
      }
      if (started.ok()) c = entry->handshaking = *started;
    }
    if (!c && !wait_on) {
      wait_on = leastBusy(*entry);
    }
  }
  if (wait_on) return park(op, wait_on, until);
  // The connection's thread calls this, and the dial goes on on the watch: the engine never
  // runs a dial's steps, nor drops the last hold on its own connection.
  std::weak_ptr<QUIC> weak = weak_from_this();
  auto later = [weak, op] {
    GoOn([weak, op] {
      if (auto self = weak.lock()) return self->handshaken(op);
      op->finish(ErrClosed);
    });
  };
  if (!c->conn()->NotifyReady(later)) later();  // over already (0-RTT keys, or it failed)
}

void QUIC::handshaken(const std::shared_ptr<AsyncOpen>& op) {
  auto& entry = op->entry;
  std::shared_ptr<quic::ClientConn> wait_on;
  {
    std::unique_lock<std::mutex> l(entry->mu);
    auto c = std::exchange(entry->handshaking, nullptr);
    if (!c) {
      l.unlock();
      return op->finish(ErrClosed);  // the transport was torn down meanwhile
    }
    if (Error e = c->Handshaken()) {
      // Closed: its thread ends by itself, and the next prune joins it off the watch.
      entry->retired.push_back(std::move(c));
      if (entry->conns.empty()) {
        l.unlock();
        return op->finish(e);
      }
      wait_on = leastBusy(*entry);  // others may grant a stream
    } else {
      adopt(*entry, c);
      auto s = c->conn()->OpenStream(kAtOnce);
      if (s.ok()) {
        l.unlock();
        c->Wake();
        return op->finish(carried(op->address, std::move(*s)));
      }
      wait_on = c;  // no stream granted yet
    }
  }
  park(op, wait_on, op->limit);
}

void QUIC::park(const std::shared_ptr<AsyncOpen>& op, const std::shared_ptr<quic::ClientConn>& c,
                Time until) {
  struct Wait {
    std::mutex mu;
    uint64_t ticket = 0;
    rt::TimerPtr timer;
    bool over = false;  // the connection answered (a stream, or its end)
  };
  auto w = std::make_shared<Wait>();
  std::weak_ptr<QUIC> weak = weak_from_this();
  std::weak_ptr<quic::ClientConn> wc = c;
  std::shared_ptr<quic::QConn> q = c->conn();
  auto go_on = [weak, op, q, wc, until](Result<std::shared_ptr<quic::QStream>> got) {
    auto self = weak.lock();
    if (!self) return op->finish(ErrClosed);
    self->parked(op, q, wc, until, std::move(got));
  };
  auto granted = [w, go_on](Result<std::shared_ptr<quic::QStream>> got) {
    rt::TimerPtr t;
    {
      std::lock_guard<std::mutex> l(w->mu);
      w->over = true;
      t = std::move(w->timer);
    }
    if (t) t->Stop();
    GoOn([go_on, got = std::move(got)]() mutable { go_on(std::move(got)); });
  };
  const uint64_t ticket = q->OpenStreamWhenGranted(granted);
  // This dial waits by itself from here: the queued ones look again, and those that find no
  // stream park behind it, each with its own limit.
  op->release();
  if (ticket == 0) return;  // answered already (through granted)
  {
    std::lock_guard<std::mutex> l(w->mu);
    w->ticket = ticket;
  }
  auto timer = clk().AfterFunc(until - clk().Now(), [q, ticket, go_on] {
    // Still on the list: no stream will come for it now.
    if (!q->CancelOpen(ticket)) return;
    GoOn([go_on] { go_on(quic::NoStreamCredit()); });
  });
  std::lock_guard<std::mutex> l(w->mu);
  if (w->over) {
    timer->Stop();
  } else {
    w->timer = std::move(timer);
  }
}

void QUIC::parked(const std::shared_ptr<AsyncOpen>& op, const std::shared_ptr<quic::QConn>& q,
                  const std::weak_ptr<quic::ClientConn>& c, Time until,
                  Result<std::shared_ptr<quic::QStream>> got) {
  if (got.ok()) {
    if (auto k = c.lock()) k->Wake();
    return op->finish(carried(op->address, std::move(*got)));
  }
  if (q->Alive()) {
    // The short wait for closing streams: look again (a new connection, perhaps).
    if (got.error().IsKind(ErrKind::kTimeout) && until < op->limit) {
      return OnWorker([self = shared_from_this(), op] { self->openAsync(op); });
    }
    // Within the limit on a live connection, no stream: the dial fails and the connection
    // stays (it carries other streams, or the server grants it none yet).
    return op->finish(got.error());
  }
  // The connection ended under the dial: replaced once.
  if (op->ended++ > 0) return op->finish(got.error());
  OnWorker([self = shared_from_this(), op] { self->openAsync(op); });
}

Result<std::unique_ptr<Listener>> QUIC::Listen(const std::string&) {
  return Error::New("quic: listening is not offered by the client transport");
}

std::shared_ptr<quic::QConn> QUIC::ConnFor(const std::string& address) {
  std::shared_ptr<quicSession> entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sessions_.find(address);
    if (it == sessions_.end()) return nullptr;
    entry = it->second;
  }
  std::lock_guard<std::mutex> l(entry->mu);
  for (auto& c : entry->conns) {
    if (c->Alive()) return c->conn();
  }
  return nullptr;
}

size_t QUIC::PoolSize(const std::string& address) {
  std::shared_ptr<quicSession> entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sessions_.find(address);
    if (it == sessions_.end()) return 0;
    entry = it->second;
  }
  std::lock_guard<std::mutex> l(entry->mu);
  return static_cast<size_t>(
      std::count_if(entry->conns.begin(), entry->conns.end(), [](auto& c) { return c->Alive(); }));
}

}  // namespace nv::transport
