/*
 * Runs one direct path to one member: it finds the address, seals and opens datagrams, notices
 * silence and changes keys. The manager calls tick() from its loop and onHello() and onData() from
 * its reader, so the endpoint, data ciphers and probe state are guarded by mu_, while receive
 * times and byte counts are atomics. An accepted hello sets the endpoint and puts the link back on
 * the base key; from then on Alive() holds while datagrams keep opening. Rekeying moves both sides
 * from one shared key to the next.
 */
#include "client/peer/link.h"

#include <thread>

#include "client/peer/manager.h"
#include "common/gofmt.h"
#include "common/log.h"

namespace nv::peer {

const Error& errNoPath = Error::Sentinel("peer: no direct path");

namespace {

// Order counts: the same addresses in another order are a change.
bool sameAddrs(const std::vector<net::UDPAddr>& a, const std::vector<net::UDPAddr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].String() != b[i].String()) return false;
  }
  return true;
}

int64_t unixNano(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

link::link(Manager& m, const PeerRecord& rec, const Key32& p, const Key32& base)
    : id(rec.ID),
      ip(rec.AssignedIP),
      pubHex(rec.PeerPubKey),
      pub(p),
      tag(tagOf(p)),
      initiator(m.myPub() < p),
      m_(m),
      base_(base) {}

// The hello cipher stays on the base key for the link's whole life, so hellos still open when the
// two sides hold different data keys. Nobody else has the link yet, so resetKeysLocked() needs no
// lock here.
Result<std::shared_ptr<link>> link::newLink(Manager& m, const PeerRecord& rec, const Key32& pub,
                                            const Key32& base) {
  auto hc = crypto::Cipher::NewChaCha20(base);
  if (!hc) return hc.error();
  std::shared_ptr<link> l(new link(m, rec, pub, base));
  l->helloC_ = std::move(*hc);
  l->probeFrom_ = m.clock().Now();
  l->cands_ = m.filterCandidates(rec);
  if (Error e = l->resetKeysLocked()) return e;
  return l;
}

int64_t link::nowNano() { return unixNano(m_.clock().Now()); }

Error link::resetKeysLocked() {
  auto c = crypto::Cipher::NewChaCha20(base_);
  if (!c) return c.error();
  (*c)->WithReplayProtection(replayWindow);
  cur_ = std::move(*c);
  prev_.reset();
  curKey_ = base_;
  rotated_ = m_.clock().Now();
  return {};
}

// Silence of exactly 60 s is already dead, and lastRx_ == 0 means that nothing was ever accepted.
bool link::Alive() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!ep_) return false;
  }
  int64_t rx = lastRx_.load();
  return rx != 0 && nowNano() - rx < aliveWindow.count();
}

Error link::WriteFrame(std::span<const uint8_t> packet) {
  if (!Alive()) return errNoPath;
  if (Error e = send(packet)) return e;
  bytesOut_ += packet.size();
  return {};
}

// Needs an endpoint but not a live path. Endpoint and cipher are copied under the lock, so sealing
// and the socket write run without it.
Error link::send(std::span<const uint8_t> payload) {
  std::optional<net::UDPAddr> ep;
  std::shared_ptr<crypto::Cipher> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    ep = ep_;
    c = cur_;
  }
  if (!ep) return errNoPath;
  std::vector<uint8_t> d(1 + tag.size() + crypto::kOverhead + payload.size());
  d[0] = kData;
  // The tag is our own, because the receiver looks up its link by the sender's tag.
  const Tag& mine = m_.myTag();
  std::copy(mine.begin(), mine.end(), d.begin() + 1);
  if (Error e = c->SealTo(std::span(d).subspan(9), {payload})) return e;
  if (Error e = m_.trySend(d, *ep)) return e;
  lastTx_ = nowNano();
  return {};
}

void link::hello(uint8_t kind, const net::UDPAddr& to) {
  auto st = stamp(nowNano());
  auto sealed = helloC_->Encrypt(st);
  if (!sealed) return;
  (void)m_.trySend(encodeHello(kind, m_.myPub(), *sealed), to);
}

void link::onHello(uint8_t kind, std::span<const uint8_t> sealed, const net::UDPAddr& from) {
  auto plain = helloC_->Decrypt(sealed);
  if (!plain) return;
  auto ts = unstamp(*plain);
  if (!ts) return;
  int64_t skew = nowNano() - *ts;
  // Both bounds are inclusive: a clock 600 s off passes, 601 s does not.
  if (skew < -helloWindow.count() || skew > helloWindow.count()) return;
  bool moved = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // An equal or older stamp must be refused before the key reset below, or a repeated hello
    // would throw away rotated keys.
    if (*ts <= lastHello_) return;
    lastHello_ = *ts;
    moved = !ep_ || ep_->String() != from.String();
    ep_ = from;
    (void)resetKeysLocked();
  }
  lastRx_ = nowNano();
  if (moved) {
    log::Printf("peer: {} answers at {}", EscapeForLog(ip), from.String());
    // Before the answer goes out, so that a kill switch lets it through to the new address.
    m_.reportDirect();
  }
  // Only a probe is answered; answering an answer would keep two links replying to each other
  // forever.
  if (kind == kHelloProbe) hello(kHelloAnswer, from);
}

std::optional<std::vector<uint8_t>> link::onData(std::span<const uint8_t> sealed,
                                                 const net::UDPAddr& from) {
  std::shared_ptr<crypto::Cipher> cur, prev;
  {
    std::lock_guard<std::mutex> l(mu_);
    cur = cur_;
    prev = prev_;
  }
  auto plain = cur->Decrypt(sealed);
  // Around a rotation the member may still seal with the key before this one.
  if (!plain && prev) plain = prev->Decrypt(sealed);
  if (!plain) return std::nullopt;
  bool stray = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!ep_ || ep_->String() != from.String()) {
      Time now = m_.clock().Now();
      if (now - lastStrayProbe_ >= probeFast) {
        lastStrayProbe_ = now;
        stray = true;
      }
    }
  }
  // Only a fresh hello answer may move the endpoint (see the header).
  if (stray) hello(kHelloProbe, from);
  lastRx_ = nowNano();
  // An empty payload is a keepalive: it has refreshed lastRx_ above, and there is nothing to
  // deliver.
  if (plain->empty()) return std::nullopt;
  if (isRekeyFrame(*plain)) {
    Key32 theirs;
    std::copy(plain->begin() + 2, plain->end(), theirs.begin());
    if ((*plain)[1] == kRekeyInit) {
      handleRekeyInit(theirs);
    } else {
      (void)rekeyAck_.TrySend(theirs);
    }
    return std::nullopt;
  }
  bytesIn_ += plain->size();
  return std::move(*plain);
}

bool link::tick(Time now) {
  if (Alive()) {
    bool wasUp, due;
    std::string ep;
    {
      std::lock_guard<std::mutex> l(mu_);
      wasUp = up_;
      up_ = true;
      due = initiator && now - rotated_ >= m_.rekeyAfter();
      ep = ep_ ? ep_->String() : "";
    }
    if (!wasUp) log::Printf("peer: direct path to {} via {}", EscapeForLog(ip), ep);
    // lastTx_ starts at 0, so the first tick on a new path sends a keepalive at once.
    if (nowNano() - lastTx_.load() >= keepaliveAfter.count()) (void)send({});
    if (due) {
      bool expected = false;
      // One rekey at a time. It gets its own thread because it can wait 10 s for the answer, which
      // would hold up the ticks of the other links.
      if (rekeying_.compare_exchange_strong(expected, true)) {
        auto self = shared_from_this();
        m_.rekeyTasks().Add();
        std::thread([self] {
          self->initiateRekey();
          self->rekeying_ = false;
          self->m_.rekeyTasks().Done();
        }).detach();
      }
    }
    return true;
  }
  // Filled under the lock, used after it: reportDirect() comes back through liveEndpoint(), which
  // takes mu_ again.
  std::vector<net::UDPAddr> cands;
  bool full = true;
  bool lost = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (up_) {
      up_ = false;
      lost = true;
      log::Printf("peer: direct path to {} lost — via the server until it is back",
                  EscapeForLog(ip));
      ep_.reset();
      probeFrom_ = now;
      probePass_ = false;
      (void)resetKeysLocked();
    }
    Duration period = now - probeFrom_ < probeFastFor ? probeFast : probeSlow;
    if (!probePass_ && now - lastProbe_ >= period) {
      lastProbe_ = now;
      probePass_ = true;
      probeNext_ = 0;
    }
    if (probePass_) {
      // A pass that the manager's budget cuts short goes on at the next tick where it stopped.
      size_t want = cands_.size() - probeNext_;
      // With 16 candidates and 10 probes granted, n is 10, the pass stays open at index 10 and
      // tick returns false; the next tick asks for the other 6.
      size_t n = m_.takeProbes(want);
      full = n == want;
      cands.assign(cands_.begin() + probeNext_, cands_.begin() + probeNext_ + n);
      probeNext_ += n;
      probePass_ = probeNext_ < cands_.size();
    }
  }
  // A lost endpoint stops passing a kill switch.
  if (lost) m_.reportDirect();
  for (const auto& c : cands) hello(kHelloProbe, c);
  return full;
}

// An unchanged list leaves the probe timing alone, since the manager passes one at every poll. A
// new list must reset probeNext_, which could otherwise lie past its end and make tick's
// subtraction wrap.
void link::setCandidates(std::vector<net::UDPAddr> list) {
  std::lock_guard<std::mutex> l(mu_);
  if (sameAddrs(list, cands_)) return;
  cands_ = std::move(list);
  probeNext_ = 0;
  if (!up_) probeFrom_ = m_.clock().Now();
}

std::string link::liveEndpoint() {
  if (!Alive()) return "";
  std::lock_guard<std::mutex> l(mu_);
  return ep_ ? ep_->String() : "";
}

std::string link::endpoint() {
  std::lock_guard<std::mutex> l(mu_);
  return ep_ ? ep_->String() : "";
}

Key32 link::curKeyForTest() {
  std::lock_guard<std::mutex> l(mu_);
  return curKey_;
}

// Any answer left from an earlier attempt is discarded first. On timeout or shutdown the key and
// rotated_ stay as they are, so a later tick finds the rekey still due and tries again.
void link::initiateRekey() {
  auto eph = genEphemeral();
  if (!eph) return;
  (void)rekeyAck_.TryRecv();
  if (send(rekeyFrame(kRekeyInit, eph->second))) return;
  Time until = Clock_t::now() + rekeyWait;
  for (;;) {
    int which = rt::WaitAnyUntil({&m_.done(), &rekeyAck_.RecvReady()}, until);
    if (which != 1) return;
    if (auto ack = rekeyAck_.TryRecv()) {
      rotate(eph->first, *ack);
      return;
    }
  }
}

// The answer goes out before rotate(), so it is sealed with the key the initiator still holds.
void link::handleRekeyInit(const Key32& theirPub) {
  auto eph = genEphemeral();
  if (!eph) return;
  if (send(rekeyFrame(kRekeyAck, eph->second))) return;
  rotate(eph->first, theirPub);
}

// The next key mixes the shared secret with curKey_, so both sides must start from the same
// current key. It is read under the lock because a hello can reset it at any moment.
void link::rotate(const Key32& myPriv, const Key32& theirPub) {
  auto shared = x25519(myPriv, theirPub);
  if (!shared) return;
  std::lock_guard<std::mutex> l(mu_);
  Key32 next = rekeyKey(*shared, curKey_);
  auto c = crypto::Cipher::NewChaCha20(next);
  if (!c) return;
  (*c)->WithReplayProtection(replayWindow);
  prev_ = std::move(cur_);
  cur_ = std::move(*c);
  curKey_ = next;
  rotated_ = m_.clock().Now();
}

}  // namespace nv::peer
