#include "client/clientapp/tunmode/tun_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <system_error>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/thread_name.h"
#include "common/rt/workers.h"

namespace nv::clientapp {

namespace {

// Received data is stamped as data too, a hair apart from the frame's own stamp: only data
// later than this after the last frame heard is a send that nothing has answered yet.
constexpr Duration kSentAfterHeard = 50ms;
// How often a test looks for its answer.
constexpr Duration kProbePoll = 50ms;

std::string LocalIPOf(const tunnel::Conn& c) {
  auto hp = net::SplitHostPort(c.LocalAddr().address);
  return hp.ok() ? hp->first : "";
}

}  // namespace

LocalPath localPathOf(const std::string& ipIn) {
  const std::string ip = ipIn.substr(0, ipIn.find('%'));
  in_addr a4{};
  in6_addr a6{};
  int fam;
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    if (a4.s_addr == INADDR_ANY) return LocalPath::kUnknown;
    fam = AF_INET;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return LocalPath::kUnknown;
    fam = AF_INET6;
  } else {
    return LocalPath::kUnknown;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return LocalPath::kUnknown;
  LocalPath r = LocalPath::kGone;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != fam) continue;
    const bool same =
        fam == AF_INET
            ? reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a4.s_addr
            : std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a6,
                          sizeof a6) == 0;
    if (!same) continue;
    const bool up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    r = up ? LocalPath::kUp : LocalPath::kDown;
    if (up) break;
  }
  ::freeifaddrs(list);
  return r;
}

TunnelCheck::TunnelCheck(tunnel::ConnPtr conn, PathOf pathOf)
    : conn_(std::move(conn)),
      pathOf_(pathOf ? std::move(pathOf) : PathOf(localPathOf)),
      clock_(conn_->clock()),
      localIP_(LocalIPOf(*conn_)) {
  thread_ = std::thread([this] { run(); });
}

TunnelCheck::~TunnelCheck() {
  stop_.Fire();
  if (thread_.joinable()) thread_.join();
}

bool TunnelCheck::PathChanged() {
  if (localIP_.empty()) return false;
  switch (pathOf_(localIP_)) {
    case LocalPath::kGone:
      (void)tests_.TrySend(fmt::format("the tunnel's local address {} is gone", localIP_));
      return true;
    case LocalPath::kDown:
      (void)tests_.TrySend(
          fmt::format("the link under the tunnel's local address {} is down", localIP_));
      return true;
    default:
      return false;
  }
}

void TunnelCheck::run() {
  rt::NameThisThread("nv-tun-check");
  // While nothing has gone out since the last thing heard there is no silence to time: the
  // watch parks until the next send instead of looking every tunSilenceCheck, so an idle
  // tunnel costs it no wake-up. The first look comes after a tick.
  bool parked = false;
  // Until the next look. Once traffic has gone out, the silence is looked at again only when it
  // could first have lasted tunSilentAfter, not every tunSilenceCheck: heard only moves later.
  Duration look = tunSilenceCheck;
  for (;;) {
    if (parked) {
      // Asked for first, then looked: a send in between is seen one way or the other.
      conn_->NotifyNextSend();
      if (conn_->LastData() - conn_->LastActivity() >= kSentAfterHeard) {
        conn_->CancelSendNotice();
        parked = false;
      }
    }
    rt::TimerPtr tick;
    const rt::Waitable* more;
    if (parked) {
      more = &conn_->SendNotices().RecvReady();
    } else {
      tick = clock_.NewTimer(look);
      look = tunSilenceCheck;
      more = tick.get();
    }
    const int w = rt::WaitAny({more, &tests_.RecvReady(), &stop_, &conn_->Done()});
    if (tick) tick->Stop();
    if (parked) conn_->CancelSendNotice();  // asked for again at the next park
    if (w >= 2) return;
    std::string why;
    if (w == 0 && parked) {
      (void)conn_->SendNotices().TryRecv();
      parked = false;  // traffic goes out: time its answer from the next tick
      continue;
    }
    if (w == 1) {
      auto t = tests_.TryRecv();
      if (!t) continue;
      why = *t;
      log::Printf("tun: {} — testing the tunnel", why);
    } else {
      const Time now = clock_.Now();
      const Time heard = conn_->LastActivity();
      if (conn_->LastData() - heard < kSentAfterHeard) {
        parked = true;
        continue;
      }
      if (now - heard < tunSilentAfter) {
        look = heard + tunSilentAfter - now;
        continue;
      }
      // Said only when it fails: a tunnel that carries sends nobody answers (a stream of
      // datagrams) is tested every few seconds, and passes.
      why = fmt::format("nothing heard through the tunnel for {} after sending",
                        FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                            now - heard)));
    }
    if (probe()) {
      // Answered: what was sent has been heard back, so there is no silence left to time.
      parked = true;
      continue;
    }
    log::Printf("tun: {}, and no answer to a ping within {} — reconnecting", why,
                FormatDuration(tunProbeWait));
    conn_->closeWith(Errorf("tunnel check: no answer within {}", FormatDuration(tunProbeWait)));
    return;
  }
}

bool TunnelCheck::probe() {
  const Time heard = conn_->LastActivity();
  const Time deadline = clock_.Now() + tunProbeWait;
  // Otherwise one is outstanding already (the keepalive's): its pong answers this test too.
  if (conn_->MarkPing()) {
    try {
      // A write on a dead path may wait: the deadline is kept here, not by the write.
      rt::Go([c = conn_] { (void)c->WriteFrame(tunnel::pingFrame); });
    } catch (const std::system_error&) {
      return true;  // no thread to test with: the keepalive stays the judge
    }
  }
  for (;;) {
    if (!conn_->PingOutstanding() || conn_->LastActivity() > heard) return true;
    const Time now = clock_.Now();
    if (now >= deadline) return false;
    auto t = clock_.NewTimer(std::min<Duration>(kProbePoll, deadline - now));
    const int w = rt::WaitAny({t.get(), &stop_, &conn_->Done()});
    t->Stop();
    if (w != 0) return true;  // the watch or the connection is ending anyway
  }
}

}  // namespace nv::clientapp
