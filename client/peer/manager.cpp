/*
 * Keeps one link per member in step with the coordinator's list and owns the UDP socket that the
 * links share. Start() runs the main loop, which registers, polls and ticks the links, while
 * readLoop() feeds datagrams to dispatch() and routesLoop() fetches managed routes, each on its
 * own thread. apply() turns a polled list into links, held in four maps under mu_ that must change
 * together. Results leave through three channels and the OnDirect callback. Links call back into
 * the manager, so mu_ is released before a link's methods that do so are called.
 */
#include "client/peer/manager.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "client/peer/coord_http.h"
#include "common/encoding.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/thread_name.h"
#include "common/strings.h"

namespace nv::peer {

// Public STUN servers; the start-up replaces them from the configuration file.
const std::vector<std::string> DefaultSTUNServers = {
    "stun.l.google.com:19302", "stun.cloudflare.com:3478", "stun.nextcloud.com:3478"};

namespace {

constexpr Duration kHTTPTimeout = 15s;
constexpr Duration kRoutesTimeout = 30s;
constexpr Duration kRoutesRetry = 5s;
constexpr Duration kRoutesRefused = 30s;
constexpr Duration kDropsLogEvery = 10s;

using nlohmann::json;

// A missing field and one of another type both read as empty, so apply() skips a record without a
// usable address.
std::string str(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Text that does not parse is not an array either, so it ends as nullopt. One entry that is not an
// object refuses the whole list: poll() then leaves the links alone, whereas a valid empty list
// removes them all.
std::optional<std::vector<PeerRecord>> decodePeers(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<PeerRecord> out;
  for (const auto& o : j) {
    if (!o.is_object()) return std::nullopt;
    PeerRecord r;
    r.ID = str(o, "id");
    r.NetworkID = str(o, "networkId");
    r.AssignedIP = str(o, "assignedIp");
    r.PeerPubKey = str(o, "peerPubKey");
    r.PublicAddr = str(o, "publicAddr");
    if (auto it = o.find("exitNode"); it != o.end() && it->is_boolean()) r.ExitNode = *it;
    if (auto it = o.find("candidates"); it != o.end() && it->is_array()) {
      for (const auto& c : *it) {
        if (c.is_string()) r.Candidates.push_back(c);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Binds the socket but starts no thread; that is left to Start() or startReceive().
Result<std::shared_ptr<Manager>> Manager::NewManager(const std::string& coordURL,
                                                     const std::string& token,
                                                     const std::string& networkID,
                                                     std::optional<PeerKey> peerKey,
                                                     Settings settings) {
  if (!peerKey) {
    auto k = GeneratePeerKey();
    if (!k) return k.error();
    peerKey = *k;
  }
  auto sock = net::UDPSocket::Listen(settings.bindAddr);
  if (!sock) return Error::Wrap("peer manager: bind UDP", sock.error());
  std::shared_ptr<Manager> m(new Manager());
  m->coordURL_ = coordURL;
  while (!m->coordURL_.empty() && m->coordURL_.back() == '/') m->coordURL_.pop_back();
  m->networkID_ = networkID;
  m->token_ = token;
  // An absent list means the defaults, while a list that is present but empty means no STUN at
  // all.
  m->stunServers_ = settings.stunServers.value_or(DefaultSTUNServers);
  m->conn_ = std::move(*sock);
  m->myKey_ = *peerKey;
  m->myTag_ = tagOf(peerKey->Public);
  m->clock_ = settings.clock ? settings.clock : &rt::SystemClock();
  m->rekeyAfter_ = settings.rekeyAfter > Duration::zero() ? settings.rekeyAfter : rekeyInterval;
  // Up to 256 opened packets wait for the consumer; dispatch() drops further ones rather than
  // block the reader. The two channels below hold one value, as only the newest matters.
  m->incomingCh_ = std::make_shared<rt::Chan<std::vector<uint8_t>>>(256);
  m->exitNodeCh_ = std::make_shared<rt::Chan<std::string>>(1);
  m->routesCh_ = std::make_shared<rt::Chan<std::vector<routes::ManagedRoute>>>(1);
  std::tie(m->ctx_, m->cancel_) = rt::WithCancel(rt::Background());
  if (m->coordURL_.rfind("http://", 0) == 0) {
    log::Printf("peer: {} is plain http — the session token travels to it in clear", m->coordURL_);
  }
  return m;
}

// Close() comes first, as the threads joined here run until done_ fires.
Manager::~Manager() {
  Close();
  std::lock_guard<std::mutex> l(tasksMu_);
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  // Rekey tasks refer to the manager; Close has ended their waits.
  rekeyTasks_.Wait();
}

void Manager::SetTokenSource(std::function<std::string()> fn) {
  std::unique_lock l(tokenMu_);
  tokenFn_ = std::move(fn);
}

// The token source goes first, and an empty answer falls back to the fixed token. It runs under
// tokenMu_, so it must not call SetTokenSource().
std::string Manager::currentToken() {
  std::shared_lock l(tokenMu_);
  if (tokenFn_) {
    if (std::string t = tokenFn_(); !t.empty()) return t;
  }
  return token_;
}

void Manager::SetExitNode(bool on) {
  std::unique_lock l(mu_);
  exitNode_ = on;
}

// Text that does not parse leaves the previous overlay in place.
void Manager::SetOverlay(const std::string& cidr) {
  auto n = ParseCIDR(cidr);
  if (!n) return;
  std::unique_lock l(mu_);
  overlay_ = n;
}

// The lock ends before registering, because registerBody() takes mu_ itself. The call waits for
// the HTTP request.
void Manager::SetAssignedIP(const std::string& ip) {
  {
    std::unique_lock l(mu_);
    assignedIP_ = ip;
  }
  registerOnce();
}

std::optional<IPNet> Manager::overlay() {
  std::shared_lock l(mu_);
  return overlay_;
}

std::string Manager::assignedIP() {
  std::shared_lock l(mu_);
  return assignedIP_;
}

std::vector<std::string> Manager::localEPs() {
  std::shared_lock l(mu_);
  return localEPs_;
}

// done_ fires before the socket closes, so that the read error this causes in readLoop() is taken
// as the end and not retried.
void Manager::Close() {
  std::call_once(closeOnce_, [this] {
    done_.Fire();
    cancel_();
    conn_->Close();
  });
}

// Blocks until Close(), so the caller gives it a thread of its own.
void Manager::Start(const std::string& ip) {
  if (!ip.empty()) {
    std::unique_lock l(mu_);
    assignedIP_ = ip;
  }
  // Discovery uses the same socket, so it must finish before the reader thread starts and takes
  // its answers.
  discover();
  startReceive();
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    if (done_.Fired()) return;
    tasks_.emplace_back([this] {
      rt::NameThisThread("nv-peer-routes");
      routesLoop();
    });
  }
  registerOnce();
  poll();
  auto regT = clock_->NewTimer(registerKeepal);
  auto pollT = clock_->NewTimer(pollInterval);
  auto tickT = clock_->NewTimer(1s);
  for (;;) {
    // The result is the position in this list: 0 tick, 1 poll, 2 register, 3 done, 4 early poll.
    // Reordering the list means changing the tests below.
    int which =
        rt::WaitAny({tickT.get(), pollT.get(), regT.get(), &done_, &pollSoon_.RecvReady()});
    if (which == 3) break;
    if (which == 4) {
      (void)pollSoon_.TryRecv();
      // Hellos with unknown keys can arrive at any rate, so they bring a poll forward only after
      // this minimum gap. A request that comes too early is dropped, and the regular poll covers
      // it.
      if (clock_->Now() - lastPoll_ >= unknownHelloPollMin) {
        pollT->Reset(pollInterval);
        poll();
      }
      continue;
    }
    if (which == 0) {
      // Each timer is set again before its work, so the time the work takes counts towards the
      // next period.
      tickT->Reset(1s);
      tickAll(clock_->Now());
    } else if (which == 1) {
      pollT->Reset(pollInterval);
      poll();
    } else if (which == 2) {
      regT->Reset(registerKeepal);
      registerOnce();
    }
  }
  regT->Stop();
  pollT->Stop();
  tickT->Stop();
}

void Manager::startReceive() {
  std::lock_guard<std::mutex> l(tasksMu_);
  if (done_.Fired()) return;
  tasks_.emplace_back([this] {
    rt::NameThisThread("nv-peer-read");
    readLoop();
  });
}

// The links are copied out first, because a tick that loses its path calls reportDirect(), which
// locks mu_ again.
void Manager::tickAll(Time now) {
  std::vector<std::shared_ptr<link>> snap;
  {
    std::shared_lock l(mu_);
    for (auto& [_, lk] : links_) snap.push_back(lk);
  }
  // The first link the probe budget ran short for goes first at the next tick, so every member
  // gets its turn however many there are.
  auto first =
      std::find_if(snap.begin(), snap.end(), [&](auto& lk) { return lk->id == probeFirst_; });
  // With links a, b, c and the budget short at b, the next tick runs b, c, a. If b has left
  // meanwhile, the map's order stands.
  if (first != snap.end()) std::rotate(snap.begin(), first, snap.end());
  probeFirst_.clear();
  for (auto& lk : snap) {
    if (!lk->tick(now) && probeFirst_.empty()) probeFirst_ = lk->id;
  }
  reportDirect();
  uint64_t drops = sendDrops_.load();
  // Logs the drops since the last such line, at most once in 10 s.
  if (drops != dropsLogged_ && now - dropsLoggedAt_ >= kDropsLogEvery) {
    log::Printf("peer: {} datagram(s) dropped — the peer socket's send buffer is full",
                drops - dropsLogged_);
    dropsLogged_ = drops;
    dropsLoggedAt_ = now;
  }
}

// A full send buffer costs this datagram and is counted; the caller is not held up.
Error Manager::trySend(std::span<const uint8_t> d, const net::UDPAddr& to) {
  Error e = conn_->TryWriteTo(d, to);
  if (e.Is(net::ErrWouldBlock)) sendDrops_++;
  return e;
}

// A token bucket that holds at most one second's budget, so a long idle time saves up no larger
// burst. Fractions are kept: with 2.7 tokens and 5 wanted, 2 are granted and 0.7 stays for the
// next call.
size_t Manager::takeProbes(size_t want) {
  std::lock_guard<std::mutex> l(probeMu_);
  Time now = clock_->Now();
  if (probeFilled_ != Time{}) {
    double secs = std::chrono::duration<double>(now - probeFilled_).count();
    probeTokens_ = std::min<double>(probeBudgetPerSec, probeTokens_ + secs * probeBudgetPerSec);
  }
  probeFilled_ = now;
  size_t n = std::min(want, static_cast<size_t>(probeTokens_));
  probeTokens_ -= static_cast<double>(n);
  return n;
}

void Manager::OnDirect(std::function<void(const std::vector<std::string>&)> fn) {
  {
    std::lock_guard<std::mutex> l(directMu_);
    directFn_ = std::move(fn);
    // Forgetting the last report lets a new callback hear of paths that are already up. With none
    // up it is not called, as an empty list equals the cleared one.
    lastDirect_.clear();
  }
  reportDirect();
}

// The set sorts the endpoints and merges equal ones, so the comparison sees real changes only. The
// callback runs under directMu_ and must not lead back here or to OnDirect(). Callers must hold
// neither mu_ nor a link's own lock, since both are taken here.
void Manager::reportDirect() {
  std::vector<std::shared_ptr<link>> snap;
  {
    std::shared_lock l(mu_);
    for (auto& [_, lk] : links_) snap.push_back(lk);
  }
  std::set<std::string> eps;
  for (auto& lk : snap) {
    if (std::string ep = lk->liveEndpoint(); !ep.empty()) eps.insert(std::move(ep));
  }
  std::vector<std::string> now(eps.begin(), eps.end());
  std::lock_guard<std::mutex> l(directMu_);
  if (!directFn_ || now == lastDirect_) return;
  lastDirect_ = now;
  directFn_(now);
}

std::string Manager::registerBody() {
  std::shared_lock l(mu_);
  json body = json::object();
  body["assignedIp"] = assignedIP_;
  body["candidates"] = localEPs_.empty() ? json(nullptr) : json(localEPs_);
  body["exitNode"] = exitNode_;
  body["networkId"] = networkID_;
  body["peerPubKey"] = HexEncode(myKey_.Public);
  return body.dump();
}

// A failure is only logged; the next registration period tries again.
void Manager::registerOnce() {
  std::string body = registerBody();
  auto r = coordRequest(ctx_, kHTTPTimeout, coordURL_ + "/coord/register", currentToken(), &body);
  if (!r) {
    log::Printf("peer: register: {}", r.error().Message());
  } else if (r->status >= 300) {
    log::Printf("peer: register: HTTP {}", r->status);
  }
}

void Manager::poll() {
  // Set before the request, so failed polls also count towards the minimum gap for early ones.
  lastPoll_ = clock_->Now();
  // Read once, so that the request and apply() agree on our address even if it changes in between.
  std::string self = assignedIP();
  std::string url =
      coordURL_ + "/coord/peers?network=" + QueryEscape(networkID_) + "&self=" + QueryEscape(self);
  auto r = coordRequest(ctx_, kHTTPTimeout, url, currentToken(), nullptr);
  if (!r) {
    log::Printf("peer: poll: {}", r.error().Message());
    return;
  }
  if (r->status != 200) {
    log::Printf("peer: poll: HTTP {}", r->status);
    return;
  }
  auto peers = decodePeers(r->body);
  if (!peers) return;
  apply(*peers, self);
}

std::shared_ptr<link> Manager::linkByID(const std::string& id) {
  std::shared_lock l(mu_);
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

void Manager::dropLocked(const std::shared_ptr<link>& ref) {
  // The caller's reference may be the one links_ holds: keep the link alive past the erase.
  std::shared_ptr<link> lk = ref;
  links_.erase(lk->id);
  if (auto it = byIP_.find(lk->ip); it != byIP_.end() && it->second == lk) byIP_.erase(it);
  if (auto it = byPub_.find(lk->pub); it != byPub_.end() && it->second == lk) byPub_.erase(it);
  if (auto it = byTag_.find(lk->tag); it != byTag_.end() && it->second == lk) byTag_.erase(it);
}

// Brings the links in line with the list: unchanged members keep their link and keys, changed ones
// get a new link, and those no longer listed are dropped.
void Manager::apply(const std::vector<PeerRecord>& peers, const std::string& self) {
  std::set<std::string> seen;
  std::string foundExitIP;
  for (const auto& rec : peers) {
    if (rec.AssignedIP.empty() || rec.AssignedIP == self) continue;
    if (rec.ExitNode && foundExitIP.empty()) foundExitIP = rec.AssignedIP;
    auto raw = HexDecode(rec.PeerPubKey);
    if (!raw || raw->size() != 32) continue;
    Key32 pub;
    std::copy(raw->begin(), raw->end(), pub.begin());
    // Marked as seen before the steps that can fail, so a failure below leaves an existing link in
    // place.
    seen.insert(rec.ID);
    auto old = linkByID(rec.ID);
    // A link's key and address are const, so a change in either needs a new link, which starts
    // without an endpoint.
    if (old && old->pubHex == rec.PeerPubKey && old->ip == rec.AssignedIP) {
      old->setCandidates(filterCandidates(rec));
      continue;
    }
    auto base = myKey_.DeriveKey(rec.PeerPubKey);
    if (!base) continue;
    // Built before mu_ is taken: newLink() runs filterCandidates(), which locks mu_ through
    // overlay() and can wait for name lookups.
    auto lk = link::newLink(*this, rec, pub, *base);
    if (!lk) continue;
    size_t n;
    {
      std::unique_lock l(mu_);
      // The old link must leave all four maps first, or its former address, key and tag would
      // still lead to it.
      if (auto it = links_.find(rec.ID); it != links_.end()) dropLocked(it->second);
      links_[rec.ID] = *lk;
      byIP_[rec.AssignedIP] = *lk;
      byPub_[pub] = *lk;
      byTag_[(*lk)->tag] = *lk;
    }
    n = filterCandidates(rec).size();
    log::Printf("peer: {} in the network — probing {} candidate(s)", EscapeForLog(rec.AssignedIP),
                n);
    if (rec.Candidates.size() > maxCandidates && n == maxCandidates) {
      log::Printf("peer: {} lists {} candidates — only the first {} usable ones are probed",
                  EscapeForLog(rec.AssignedIP), rec.Candidates.size(), maxCandidates);
    }
  }
  std::vector<std::string> gone;
  {
    std::unique_lock l(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      // The iterator moves on before dropLocked() erases the entry it stood on.
      auto lk = (it++)->second;
      if (seen.count(lk->id)) continue;
      dropLocked(lk);
      gone.push_back(lk->ip);
    }
  }
  for (const auto& ip : gone) log::Printf("peer: {} left the network", EscapeForLog(ip));
  reportDirect();
  // Only a change is announced, and an empty string tells the reader that no exit node is left.
  if (foundExitIP != lastExitIP_) {
    lastExitIP_ = foundExitIP;
    // An unread older answer is replaced: the newest exit node is the one that counts.
    exitNodeCh_->ReplaceUnread(foundExitIP);
  }
}

std::vector<net::UDPAddr> Manager::filterCandidates(const PeerRecord& rec) {
  auto ov = overlay();
  std::vector<net::UDPAddr> out;
  std::set<std::string> kept;
  // Looking at a few entries per kept one bounds the name lookups a long list can cost the
  // manager loop, which runs this at every poll.
  size_t looked = 0;
  for (const auto& c : orderCandidates(rec.Candidates)) {
    // Rejected entries count too: at most 64 are looked at to keep up to 16.
    if (looked++ == 4 * maxCandidates) break;
    auto a = net::ResolveUDPAddr(c);
    if (!a || a->Port() == 0) continue;
    auto ip = ParseIP(a->IP());
    if (!ip || !usableIP(*ip, ov)) continue;
    // The member's tunnel address is no way to reach it from outside the tunnel.
    if (a->IP() == rec.AssignedIP) continue;
    // Compared after resolving, so a name and the literal address it stands for are kept once.
    if (!kept.insert(a->String()).second) continue;
    out.push_back(*a);
    if (out.size() == maxCandidates) break;
  }
  return out;
}

void Manager::readLoop() {
  // Large enough for any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65535);
  for (;;) {
    net::UDPAddr from;
    auto n = conn_->ReadFrom(buf, &from);
    if (!n) {
      if (done_.Fired()) return;
      continue;
    }
    dispatch(std::span(buf).first(*n), from);
  }
}

// mu_ covers only the lookup. The shared pointer keeps the link usable if apply() drops it while
// the datagram is being opened.
void Manager::dispatch(std::span<const uint8_t> d, const net::UDPAddr& from) {
  if (d.empty()) return;
  if (d[0] == kData) {
    auto dd = decodeData(d);
    if (!dd) return;
    std::shared_ptr<link> lk;
    {
      std::shared_lock l(mu_);
      auto it = byTag_.find(dd->tag);
      if (it == byTag_.end()) return;
      lk = it->second;
    }
    auto pkt = lk->onData(dd->sealed, from);
    // The inner addresses are checked even though the datagram opened, so that a member cannot
    // send in another member's name.
    if (pkt && fromPeerToUs(*pkt, lk->ip)) (void)incomingCh_->TrySend(std::move(*pkt));
  } else if (d[0] == kHelloProbe || d[0] == kHelloAnswer) {
    auto h = decodeHello(d);
    if (!h) return;
    std::shared_ptr<link> lk;
    {
      std::shared_lock l(mu_);
      auto it = byPub_.find(h->pub);
      // The key may belong to a member that joined since the last poll, so the main loop is asked
      // to poll early and this hello is dropped.
      if (it == byPub_.end()) {
        (void)pollSoon_.TrySend(1);
        return;
      }
      lk = it->second;
    }
    lk->onHello(h->kind, h->sealed, from);
  }
}

bool Manager::fromPeerToUs(std::span<const uint8_t> p, const std::string& peerIP) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  auto dotted = [&](size_t o) {
    return fmt::format("{}.{}.{}.{}", p[o], p[o + 1], p[o + 2], p[o + 3]);
  };
  std::string me = assignedIP();
  return !me.empty() && dotted(12) == peerIP && dotted(16) == me;
}

std::pair<std::shared_ptr<link>, bool> Manager::Route(const std::string& ip) {
  std::shared_ptr<link> lk;
  {
    std::shared_lock l(mu_);
    auto it = byIP_.find(ip);
    if (it == byIP_.end()) return {nullptr, false};
    lk = it->second;
  }
  // A known member without a live path counts as no route.
  if (!lk->Alive()) return {nullptr, false};
  return {lk, true};
}

std::vector<PeerStatSnapshot> Manager::StatsSnapshot() {
  std::vector<std::shared_ptr<link>> snap;
  {
    std::shared_lock l(mu_);
    for (auto& [_, lk] : links_) snap.push_back(lk);
  }
  std::vector<PeerStatSnapshot> out;
  for (auto& lk : snap) {
    PeerStatSnapshot s;
    s.PeerIP = lk->ip;
    s.BytesIn = lk->bytesIn();
    s.BytesOut = lk->bytesOut();
    s.Alive = lk->Alive();
    s.Via = "server";
    if (s.Alive) {
      s.Via = "direct";
      s.Endpoint = lk->endpoint();
    }
    s.LastSeenUnixNano = lk->lastRx();
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.PeerIP < b.PeerIP; });
  return out;
}

// Returns how long to wait before the next request: zero after an answer that was understood, 5 s
// after a failed request or a malformed body, 30 s after any other status.
Duration Manager::routesCycle() {
  std::string url = coordURL_ + "/coord/routes?network=" + QueryEscape(networkID_) +
                    "&version=" + std::to_string(lastRouteVer_);
  auto r = coordRequest(ctx_, kRoutesTimeout, url, currentToken(), nullptr);
  if (!r) return kRoutesRetry;
  if (r->status == 204) return Duration::zero();
  if (r->status != 200) return kRoutesRefused;
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_number_integer()) {
    return kRoutesRetry;
  }
  std::vector<routes::ManagedRoute> list;
  // Missing or null routes mean an empty list, which is still published and so replaces the
  // earlier routes.
  if (auto it = j.find("routes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return kRoutesRetry;
    for (const auto& o : *it) {
      if (!o.is_object()) return kRoutesRetry;
      routes::ManagedRoute mr;
      mr.Dest = str(o, "dest");
      mr.Via = str(o, "via");
      if (auto m = o.find("metric"); m != o.end()) {
        if (!m->is_number_integer()) return kRoutesRetry;
        mr.Metric = m->get<int>();
      }
      list.push_back(std::move(mr));
    }
  }
  int64_t ver = j["version"].get<int64_t>();
  if (ver == lastRouteVer_) return Duration::zero();
  // Stored only once the whole list has been read, so a malformed answer is asked for again under
  // the old version.
  lastRouteVer_ = ver;
  routesCh_->ReplaceUnread(std::move(list));
  return Duration::zero();
}

void Manager::routesLoop() {
  while (!done_.Fired()) {
    Time began = clock_->Now();
    Duration wait = routesCycle();
    // A cycle that came back at once still waits, so a coordinator that answers without
    // holding cannot make the client spin.
    Duration spent = clock_->Now() - began;
    // The longer wait wins. After a request held longer than routesMinCycle the remainder is
    // negative, so a zero wait starts the next one at once.
    if (wait < routesMinCycle - spent) wait = routesMinCycle - spent;
    if (wait > Duration::zero()) (void)rt::SleepCtx(ctx_, wait, *clock_);
  }
}

// Asks the coordinator's host first, then the STUN servers in order until one answers. The
// manager's own socket is used because a NAT mapping belongs to the local port it was opened from.
// If all fail, the host's own candidates are still registered.
void Manager::discover() {
  int port = conn_->LocalPort();
  auto ov = overlay();
  auto list = hostCandidates(port, ov);
  std::string host = urlHost(coordURL_);
  std::string echo = net::JoinHostPort(host, udpPort(coordURL_));
  Error last;
  std::string pub;
  auto r = DiscoverPublicUDP(echo, *conn_);
  if (r && !r->empty()) {
    pub = *r;
  } else {
    last = r ? Error::New("empty echo") : r.error();
    for (const auto& s : stunServers_) {
      auto st = DiscoverPublicSTUN(s, *conn_);
      if (st && !st->empty()) {
        pub = *st;
        break;
      }
      if (!st) last = st.error();
    }
  }
  if (!pub.empty()) {
    log::Printf("peer: public UDP endpoint {}", pub);
    list.push_back(pub);
  } else {
    log::Printf("peer: public UDP endpoint unknown ({}) — only local candidates", last.Message());
  }
  // Locked only now, so the network waits above do not hold up readers of mu_.
  std::unique_lock l(mu_);
  localEPs_ = orderCandidates(std::move(list));
}

}  // namespace nv::peer
