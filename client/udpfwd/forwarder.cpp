/*
 * Relays UDP datagrams between local senders and one remote target, with a tunnel for each sender
 * address. The thread in serve reads the socket and hands datagrams to session queues; a session
 * has a task that dials and writes, a reader that passes replies back, and a watcher for idleness.
 * Whichever finishes first calls endSession, whose done event and tunnel close stop the others.
 * Listen must succeed before serve, which returns once the socket read fails and the session tasks
 * have finished.
 */
#include "client/udpfwd/forwarder.h"

#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/rt/chan.h"
#include "common/rt/thread_name.h"
#include "common/rt/waitable.h"

namespace nv::udpfwd {
namespace {

class ConnFramer : public Framer {
 public:
  explicit ConnFramer(tunnel::ConnPtr c) : c_(std::move(c)) {}
  Result<tunnel::Payload> ReadFrame() override { return c_->ReadFrame(); }
  Error WriteFrame(std::span<const uint8_t> data) override { return c_->WriteFrame(data); }
  Error Close() override { return c_->Close(); }

 private:
  tunnel::ConnPtr c_;
};

}  // namespace

FramerPtr FramerOf(tunnel::ConnPtr conn) { return std::make_shared<ConnFramer>(std::move(conn)); }

struct Forwarder::Session {
  Session(std::string k, const Peer& p, Time now) : key(std::move(k)), peer(p), lastRx(now) {}
  const std::string key;  // the sender's address text, the map key
  const Peer peer;
  rt::Chan<std::vector<uint8_t>> queue{kQueueLen};
  rt::Event done;  // fired exactly once, by endSession
  std::once_flag once;
  std::mutex mu;  // guards tun and lastRx
  // Null until carry has dialled.
  FramerPtr tun;
  Time lastRx;  // the last datagram either way
};

Forwarder::Forwarder(std::string localAddr, std::string remoteTarget, DialFunc dial, size_t slots,
                     rt::Clock& clock)
    : localAddr_(std::move(localAddr)),
      remoteTarget_(std::move(remoteTarget)),
      dial_(std::move(dial)),
      clock_(clock),
      freeSlots_(slots) {}

Forwarder::~Forwarder() {
  Close();
  // Session threads are detached and use this object, so it must not go away before the last of
  // them calls Done.
  tasks_.Wait();
}

Error Forwarder::Run() {
  if (Error e = Listen()) return e;
  log::Printf("udp-forward: {} → {}", localAddr_, remoteTarget_);
  Error e = serve();
  Close();
  return e;
}

Error Forwarder::Listen() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A repeated call keeps the bound socket, so a caller can listen first, ask BoundAddr, and
    // then call Run.
    if (sock_) return {};
  }
  auto sock = UDPSocket::Listen(localAddr_);
  if (!sock) return Error::Wrap("udp-forward listen " + localAddr_, sock.error());
  std::lock_guard<std::mutex> l(mu_);
  sock_ = *sock;
  // A Close that came before the socket existed had nothing to close; it takes effect here.
  if (closeAsked_) sock_->Close();
  return {};
}

void Forwarder::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closeAsked_ = true;
  if (sock_) sock_->Close();
}

std::string Forwarder::BoundAddr() const {
  std::lock_guard<std::mutex> l(mu_);
  return sock_ ? sock_->LocalAddr() : "";
}

size_t Forwarder::Sessions() const {
  std::lock_guard<std::mutex> l(mu_);
  return sessions_.size();
}

Error Forwarder::serve() {
  std::shared_ptr<UDPSocket> sock;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Reading goes through a copy of the pointer, without mu_, because Close needs that lock while
    // a read is waiting.
    sock = sock_;
  }
  std::vector<uint8_t> buf(kMaxDatagram);
  Error err;
  for (;;) {
    Peer from;
    auto n = sock->ReadFrom(buf, &from);
    if (!n) {
      err = n.error();
      break;
    }
    dispatch(from, std::span<const uint8_t>(buf.data(), *n));
  }
  // Ends the sessions first; otherwise the wait below would last until each one ended by itself.
  stop();
  tasks_.Wait();
  return err;
}

// Never waits: a new session takes a free slot or the datagram is dropped, and a datagram is
// queued only when there is room, so one slow tunnel cannot hold up the other senders.
void Forwarder::dispatch(const Peer& from, std::span<const uint8_t> datagram) {
  std::string key = from.String();
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  SessionPtr s;
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    s = it->second;
  } else {
    if (freeSlots_ == 0) return;
    s = std::make_shared<Session>(key, from, clock_.Now());
    // Counted before the thread starts, so its Done cannot come ahead of the Add.
    tasks_.Add();
    try {
      std::thread([this, s] {
        rt::NameThisThread("nv-udp-session");
        sessionTask(s);
      }).detach();
    } catch (const std::system_error&) {
      tasks_.Done();  // out of threads: treated like a full table
      return;
    }
    --freeSlots_;
    // The new thread may already be running, but endSession needs mu_, held here, so it cannot
    // look for this entry before it exists and leave a dead session in the map.
    sessions_[key] = s;
  }
  // Checked first so that a datagram bound to be dropped is not copied.
  if (s->queue.Len() >= kQueueLen) return;
  s->queue.TrySend(std::vector<uint8_t>(datagram.begin(), datagram.end()));
}

void Forwarder::sessionTask(const SessionPtr& s) {
  std::thread watcher([this, s] {
    rt::NameThisThread("nv-udp-idle");
    idleWatch(s);
  });
  carry(s);
  // Also covers a failed dial: firing done wakes the watcher, which the join would otherwise wait
  // on until the idle limit. The slot is returned only after that join, so a session winding down
  // still counts against the limit though it has left the map.
  endSession(s);
  watcher.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    ++freeSlots_;
  }
  tasks_.Done();
}

// Dials the session's tunnel and relays until the session ends.
void Forwarder::carry(const SessionPtr& s) {
  if (s->done.Fired()) return;
  auto dialled = dial_("UDP:" + remoteTarget_);
  if (!dialled) {
    log::Printf("udp-forward: tunnel dial: {}", dialled.error());
    return;
  }
  FramerPtr tun = *dialled;
  if (!tun) return;
  {
    std::lock_guard<std::mutex> l(s->mu);
    // The session can end during the dial, when endSession found no tunnel to close, so the new
    // one is closed here.
    if (s->done.Fired()) {
      tun->Close();
      return;
    }
    s->tun = tun;
    s->lastRx = clock_.Now();
  }
  std::shared_ptr<UDPSocket> sock;
  {
    std::lock_guard<std::mutex> l(mu_);
    sock = sock_;
  }
  std::thread reader([this, s, tun, sock] {
    rt::NameThisThread("nv-udp-reader");
    for (;;) {
      auto p = tun->ReadFrame();
      if (!p) break;
      // Activity is stamped before the datagram is passed on: once the sender has it, the
      // session's idle time already counts from it.
      {
        std::lock_guard<std::mutex> l(s->mu);
        s->lastRx = clock_.Now();
      }
      if (sock->WriteTo(p->span(), s->peer)) break;
    }
    endSession(s);
  });
  sendLoop(s, *tun);
  // Closes the tunnel before the join, which relies on that to end a reader waiting in ReadFrame.
  endSession(s);
  reader.join();
}

void Forwarder::sendLoop(const SessionPtr& s, Framer& tun) {
  for (;;) {
    rt::WaitAny({&s->queue.RecvReady(), &s->done});
    if (s->done.Fired()) return;
    auto d = s->queue.TryRecv();
    if (!d) continue;
    // The session may have ended since the wait; the datagram just taken is then dropped.
    if (s->done.Fired()) return;
    {
      std::lock_guard<std::mutex> l(s->mu);
      s->lastRx = clock_.Now();
    }
    if (Error e = tun.WriteFrame(*d)) {
      log::Printf("udp-forward: write frame: {}", e);
      // An oversized datagram costs only itself; other write errors end the session.
      if (e.Is(tunnel::ErrFrameTooLarge)) continue;
      return;
    }
  }
}

void Forwarder::idleWatch(const SessionPtr& s) {
  auto tick = clock_.NewTimer(kIdleTick);
  for (;;) {
    rt::WaitAny({tick.get(), &s->done});
    if (s->done.Fired()) break;
    Time last;
    {
      std::lock_guard<std::mutex> l(s->mu);
      last = s->lastRx;
    }
    // Looked at once per tick, so a session can outlast kIdleLimit by up to about one kIdleTick.
    if (clock_.Now() - last >= kIdleLimit) {
      endSession(s);
      break;
    }
    tick->Reset(kIdleTick);
  }
  tick->Stop();
}

// Whoever comes first ends the session; the session lock and mu_ are never held together.
void Forwarder::endSession(const SessionPtr& s) {
  bool first = false;
  std::call_once(s->once, [&] { first = true; });
  if (!first) return;
  // Fired before tun is read under the session lock, while carry checks done and stores tun under
  // that same lock: either carry sees the end and closes its tunnel, or the tunnel is found here.
  s->done.Fire();
  FramerPtr tun;
  {
    std::lock_guard<std::mutex> l(s->mu);
    tun = s->tun;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // A newer session for the same sender stays.
    if (auto it = sessions_.find(s->key); it != sessions_.end() && it->second == s) {
      sessions_.erase(it);
    }
  }
  if (tun) tun->Close();
}

void Forwarder::stop() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  // Works on a copy, outside mu_, because endSession takes that lock itself and erases from the
  // map.
  for (auto& s : all) endSession(s);
}

}  // namespace nv::udpfwd
