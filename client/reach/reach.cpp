/*
 * Fetches a host by two paths at once and turns the pair of outcomes into a verdict. CheckAll
 * shares the hosts among a few workers; each runs Check, which screens the name, fetches directly
 * on a second thread and through the tunnel on its own, then compares the scores. The threads
 * write to separate slots and fields, so no lock is needed, but the lookup and dial functions are
 * called from several threads at once and must bear that.
 */
#include "client/reach/reach.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "client/reach/fetch.h"
#include "common/rt/sync.h"

namespace nv::reach {

bool Outcome::Good() const {
  return Reached && Status < 400 && Blocked.empty() && Challenge.empty();
}

int Outcome::score() const {
  if (Good()) return 2;
  if (Reached && Blocked.empty() && !Challenge.empty()) return 1;
  return 0;
}

std::string NormalizeHost(std::string_view host) {
  size_t b = host.find_first_not_of(" \t\r\n\v\f");
  size_t e = host.find_last_not_of(" \t\r\n\v\f");
  std::string h = b == std::string_view::npos ? "" : std::string(host.substr(b, e - b + 1));
  // tolower is undefined for negative values, so a char must first become unsigned.
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

Verdict VerdictOf(const Outcome& tunnel, const Outcome& direct) {
  int t = tunnel.score(), d = direct.score();
  if (t == 2 && d == 2) return "both";
  if (t < d) return "direct";
  if (t > d) return "vpn";
  if (t == 1) return "unknown";
  // Both scores are 0 here. The same status and block phrase mean the path makes no difference:
  // 500 and 500 give "both", 403 and 451 "neither".
  if (tunnel.Reached && direct.Reached && tunnel.Status == direct.Status &&
      tunnel.Blocked == direct.Blocked) {
    return "both";
  }
  return "neither";
}

Result Check(const rt::ContextPtr& ctx, std::string_view host, const Path& tunnel,
             const Path& direct) {
  Result r;
  r.Host = NormalizeHost(host);
  // The colon rules out ports and IPv6 literals alike.
  bool bad =
      r.Host.empty() || r.Host.find_first_of("/:@ ") != std::string::npos || !ValidURLHost(r.Host);
  if (bad) {
    r.Verdict = "neither";
    r.Tunnel.Err = r.Direct.Err = "bad host";
    return r;
  }
  std::thread directTask([&] { r.Direct = Fetch(ctx, r.Host, direct.lookup, direct.dial); });
  r.Tunnel = Fetch(ctx, r.Host, tunnel.lookup, tunnel.dial);
  // VerdictOf reads r.Direct, so the other thread must have finished.
  directTask.join();
  r.Verdict = VerdictOf(r.Tunnel, r.Direct);
  return r;
}

std::vector<Result> CheckAll(const rt::ContextPtr& ctx, const std::vector<std::string>& hosts,
                             const Path& tunnel, const Path& direct) {
  size_t n = std::min(hosts.size(), static_cast<size_t>(kMaxHosts));
  // Sized before the workers start, so the slots they write to never move.
  std::vector<Result> results(n);
  // kParallel workers take the hosts in order: a call never holds more threads than checks.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  size_t count = std::min(n, static_cast<size_t>(kParallel));
  workers.reserve(count);
  for (size_t w = 0; w < count; w++) {
    workers.emplace_back([&] {
      // Each index goes to one worker; a draw of n or more ends its loop.
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        results[i] = Check(ctx, hosts[i], tunnel, direct);
      }
    });
  }
  for (auto& t : workers) t.join();
  return results;
}

Result Check(const rt::ContextPtr& ctx, std::string_view host, const Lookup& lookup,
             const Dial& tunnel, const Dial& direct) {
  return Check(ctx, host, Path{lookup, tunnel}, Path{lookup, direct});
}

std::vector<Result> CheckAll(const rt::ContextPtr& ctx, const std::vector<std::string>& hosts,
                             const Lookup& lookup, const Dial& tunnel, const Dial& direct) {
  return CheckAll(ctx, hosts, Path{lookup, tunnel}, Path{lookup, direct});
}

}  // namespace nv::reach
