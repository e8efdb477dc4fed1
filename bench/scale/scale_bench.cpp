// Many connections at once through a local proxy, the way a browser or a download manager uses
// one: N = 1, 10, 100, 1000 connections open together, for each of these loads:
//   idle   one byte each way, then the connections sit open
//   slow   the target sends without end; each connection is read 1 KiB per 100 ms
//   full   each connection downloads 1 MiB at full speed, all at once (256 MiB / N where that is
//          more, so that small N move enough to measure)
//   open   open, one byte each way, close (N at a time, at least 200 in all)
// through nv-client (one row per transport, each to its own nv-testserver: tcp, ws, tcp inside
// -mux, quic, tls, REALITY, h2c, http2 over TLS, tcp with -obfs noise; and over tcp the two
// local doors besides SOCKS, HTTP CONNECT (-http-proxy) and -forward) and through
// shadowsocks-libev's ss-local (chacha20-ietf-poly1305) in the same run. For the proxy process
// (nv-client or ss-local; the tunnel servers are not counted) it prints per connection the
// resident memory ((with N open - before) / N), threads, descriptors and CPU time, CPU per GB
// moved, and every figure as a ratio to ss-local's for the same load and N. Every byte that
// comes through is checked against what the target sent.
//
// With -cycles K it then repeats the full load at the largest N K times per proxy and prints the
// resident memory once each cycle has settled: what a proxy keeps after load, and whether it
// drifts.
//
// With -soak-mins M it then runs every proxy side by side for M minutes under the same paced
// traffic: short requests (a few KiB to 64 KiB each, a steady rate) and long downloads read at a
// steady rate, while every tunnel server (nv-testserver, ss-server) is killed and started again
// at the same address every -soak-kill-secs (120). It prints each proxy's resident memory at
// each kill, CPU per request and its ratio to ss-local's, and the resident memory at the start,
// at the end of the load and once settled after it.
//
// Usage: scale_bench [-client PATH] [-server PATH] [-n 1,10,100,1000] [-loads idle,slow,full,open]
//                    [-only nv,nv-ws,nv-mux,nv-quic,nv-tls,nv-reality,nv-h2c,nv-h2,nv-noise,
//                           nv-connect,nv-forward,ss] [-slow-secs S] [-cycles K]
//                    [-soak-mins M] [-soak-kill-secs S]
// Run as root (or with a descriptor limit above 4 x the largest N).
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/perf_count.h"
#include "bench/common/proc.h"
#include "client/tls13/reality.h"
#include "common/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;
// The target's byte pattern, sent from offset 0 and repeated. Never destroyed: the target's
// detached threads may still be sending it while the program exits.
std::vector<uint8_t>& g_data = *new std::vector<uint8_t>;

uint8_t PatternAt(uint64_t off) { return g_data[off % kChunk]; }

bool WriteAllFd(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadFullFd(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  int port = 0;
  int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

// A blocking socket connected to 127.0.0.1:port, with 20 s limits on every read and write.
int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The far end. Each connection starts with a command byte and an 8-byte length:
// "I": answers 'K' and waits for the close; "D" n: sends n pattern bytes and closes;
// "S": sends the pattern until the connection goes; "E": echoes one byte and closes.
class Target {
 public:
  Target() {
    lfd_ = ListenLoopback(&port_);
    t_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
          return;
        }
        std::thread([c] { Serve(c); }).detach();
      }
    });
  }
  ~Target() {
    ::shutdown(lfd_, SHUT_RDWR);
    t_.join();
    ::close(lfd_);
  }
  int Port() const { return port_; }

 private:
  static void Serve(int c) {
    std::array<uint8_t, 9> cmd;
    if (ReadFullFd(c, cmd.data(), cmd.size())) {
      uint64_t n = 0;
      for (int i = 1; i < 9; i++) n = n << 8 | cmd[i];
      if (cmd[0] == 'I') {
        uint8_t b = 'K';
        if (WriteAllFd(c, &b, 1)) {
          while (::recv(c, &b, 1, 0) > 0) {
          }
        }
      } else if (cmd[0] == 'D' || cmd[0] == 'S') {
        bool forever = cmd[0] == 'S';
        while (forever || n > 0) {
          size_t k = forever ? kChunk : std::min<uint64_t>(n, kChunk);
          if (!WriteAllFd(c, g_data.data(), k)) break;
          n -= forever ? 0 : k;
        }
      } else if (cmd[0] == 'E') {
        uint8_t b;
        if (ReadFullFd(c, &b, 1)) WriteAllFd(c, &b, 1);
      }
    }
    ::close(c);
  }
  int lfd_ = -1, port_ = 0;
  std::thread t_;
};

using nv::bench::Child;
using nv::bench::PerfCount;
using nv::bench::PerfCounts;

bool WaitListening(int port) {
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    int fd = DialLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

using nv::bench::ProcStats;
using nv::bench::ReadStats;

double CpuSecs(pid_t pid) {
  return double(nv::bench::CpuTicks(pid)) / double(::sysconf(_SC_CLK_TCK));
}

// The local door a proxy is entered by: a SOCKS5 port, an HTTP CONNECT port, or a -forward port
// that leads to the target by itself.
enum class Door { kSocks, kConnect, kForward };

struct Proxy {
  std::string name;
  int port = 0;
  pid_t pid = 0;
  Door door = Door::kSocks;
};

// A connection through the proxy's door to the target, ready for the command; -1 when any step
// fails.
int DialVia(const Proxy& p, int target_port) {
  int fd = DialLoopback(p.port);
  if (fd < 0) return -1;
  bool ok = true;
  if (p.door == Door::kSocks) {
    const uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target_port >> 8),
                           uint8_t(target_port)};
    std::array<uint8_t, 12> rep;
    ok = WriteAllFd(fd, req, sizeof req) && ReadFullFd(fd, rep.data(), rep.size()) &&
         rep[0] == 5 && rep[1] == 0 && rep[2] == 5 && rep[3] == 0;
  } else if (p.door == Door::kConnect) {
    const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
                                        target_port);
    std::string head;
    ok = WriteAllFd(fd, req.data(), req.size());
    // Byte by byte: what follows the head is the target's.
    for (char ch; ok && head.size() < 4096 && !head.ends_with("\r\n\r\n");) {
      ok = ReadFullFd(fd, &ch, 1);
      head += ch;
    }
    ok = ok && head.starts_with("HTTP/1.1 200");
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects through the proxy to the target and sends the command; -1 when any step fails.
int OpenVia(const Proxy& p, int target_port, char cmd, uint64_t n) {
  int fd = DialVia(p, target_port);
  if (fd < 0) return -1;
  std::array<uint8_t, 9> c{uint8_t(cmd)};
  for (int i = 0; i < 8; i++) c[8 - i] = uint8_t(n >> (8 * i));
  if (!WriteAllFd(fd, c.data(), c.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs fn(i) for i in [0, n) on up to `workers` threads.
template <typename F>
void Parallel(int n, int workers, F fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < std::min(n, workers); w++) {
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  }
  for (auto& t : ts) t.join();
}

// N connections with the command sent; fewer (and *failed counted) when some failed.
std::vector<int> OpenMany(const Proxy& p, int target_port, int n, char cmd, uint64_t len,
                          int* failed) {
  std::vector<int> fds(size_t(n), -1);
  Parallel(n, 32, [&](int i) { fds[size_t(i)] = OpenVia(p, target_port, cmd, len); });
  std::vector<int> ok;
  for (int fd : fds) {
    if (fd >= 0) {
      ok.push_back(fd);
    } else {
      ++*failed;
    }
  }
  return ok;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

struct Cell {
  bool ran = false;
  int n = 0;           // connections that opened (or, for open, that completed)
  int failed = 0;      // connections that failed or delivered wrong bytes
  ProcStats fresh, with;
  double cpu = 0;      // seconds of the proxy process over the measured part
  double bytes = 0;    // bytes delivered (full)
  int total = 0;       // connections tried (open)
  PerfCounts perf;     // over the measured part (open)
  double mem() const { return n ? double(with.rss_kib - fresh.rss_kib) / n : 0; }
  double thr() const { return n ? double(with.threads - fresh.threads) / n : 0; }
  double fds() const { return n ? double(with.fds - fresh.fds) / n : 0; }
};

// Waits (bounded) until the proxy's threads and descriptors are back where they were.
void SettleBack(pid_t pid, const ProcStats& fresh) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    ProcStats s = ReadStats(pid);
    if (s.threads <= fresh.threads && s.fds <= fresh.fds) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The proxy's state once its thread count has stopped falling for a second and a half (a relay
// keeps its worker through a short quiet spell before it parks, and nv-client's idle workers
// wait a second for the next task before they end).
ProcStats SettledWith(pid_t pid) {
  ProcStats with = ReadStats(pid);
  for (auto end = Clock::now() + std::chrono::seconds(8), still = Clock::now();
       Clock::now() < end && Clock::now() - still < std::chrono::milliseconds(1500);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProcStats next = ReadStats(pid);
    if (next.threads < with.threads) still = Clock::now();
    with = next;
  }
  return with;
}

Cell RunIdle(const Proxy& p, int target_port, int n) {
  Cell c{true};
  c.fresh = ReadStats(p.pid);
  double cpu0 = CpuSecs(p.pid);
  auto fds = OpenMany(p, target_port, n, 'I', 0, &c.failed);
  std::vector<int> good;
  for (int fd : fds) {
    uint8_t k = 0;
    if (ReadFullFd(fd, &k, 1) && k == 'K') {
      good.push_back(fd);
    } else {
      ::close(fd);
      c.failed++;
    }
  }
  c.cpu = CpuSecs(p.pid) - cpu0;
  c.n = int(good.size());
  c.with = SettledWith(p.pid);
  CloseAll(good);
  SettleBack(p.pid, c.fresh);
  return c;
}

// Reads every connection with one thread: each at most `per_turn` bytes every `turn` (or as fast
// as it comes when per_turn is 0), checking every byte, until `until` or (want > 0) until each
// has delivered want bytes. Returns the bytes delivered; a connection with a wrong byte, or
// (want > 0) short, counts in *failed.
double ReadAll(std::vector<int>& fds, size_t per_turn, std::chrono::milliseconds turn,
               Clock::time_point until, uint64_t want, int* failed) {
  std::vector<uint64_t> got(fds.size(), 0);
  std::vector<bool> bad(fds.size(), false), done(fds.size(), false);
  std::vector<uint8_t> buf(256 * 1024);
  auto check = [&](size_t i, ssize_t r) {
    for (ssize_t k = 0; k < r; k++) {
      if (buf[size_t(k)] != PatternAt(got[i] + uint64_t(k))) {
        bad[i] = true;
        break;
      }
    }
    got[i] += uint64_t(r);
  };
  size_t left = fds.size();
  if (per_turn > 0) {
    while (Clock::now() < until) {
      auto next = Clock::now() + turn;
      for (size_t i = 0; i < fds.size(); i++) {
        ssize_t r = ::recv(fds[i], buf.data(), per_turn, MSG_DONTWAIT);
        if (r > 0) check(i, r);
        if (r == 0) bad[i] = true;  // the stream must not end
      }
      std::this_thread::sleep_until(next);
    }
  } else {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); i++) {
      epoll_event e{EPOLLIN, {}};
      e.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
    }
    std::vector<epoll_event> evs(256);
    while (left > 0 && Clock::now() < until) {
      int k = ::epoll_wait(ep, evs.data(), int(evs.size()), 1000);
      for (int j = 0; j < k; j++) {
        size_t i = evs[size_t(j)].data.u64;
        ssize_t r = ::recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) check(i, r);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
          done[i] = true;
          left--;
        }
      }
    }
    ::close(ep);
  }
  double total = 0;
  for (size_t i = 0; i < fds.size(); i++) {
    total += double(got[i]);
    if (bad[i] || (want > 0 && got[i] != want)) (*failed)++;
  }
  return total;
}

// Samples the proxy's resident memory until stop is set; keeps the highest reading.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid) {
    t_ = std::thread([this] {
      while (!stop_) {
        ProcStats s = ReadStats(pid_);
        {
          std::lock_guard<std::mutex> l(mu_);
          if (s.rss_kib > peak_.rss_kib) peak_.rss_kib = s.rss_kib;
          peak_.threads = std::max(peak_.threads, s.threads);
          peak_.fds = std::max(peak_.fds, s.fds);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ProcStats Stop() {
    stop_ = true;
    t_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  ProcStats peak_;
  std::thread t_;
};

Cell RunSlow(const Proxy& p, int target_port, int n, int secs) {
  Cell c{true};
  c.fresh = ReadStats(p.pid);
  auto fds = OpenMany(p, target_port, n, 'S', 0, &c.failed);
  c.n = int(fds.size());
  double cpu0 = CpuSecs(p.pid);
  ReadAll(fds, 1024, std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(secs), 0,
          &c.failed);
  c.cpu = CpuSecs(p.pid) - cpu0;
  c.with = ReadStats(p.pid);
  CloseAll(fds);
  SettleBack(p.pid, c.fresh);
  return c;
}

Cell RunFull(const Proxy& p, int target_port, int n) {
  // 1 MiB each; fewer connections move more each, so that every N moves at least 256 MiB (CPU
  // time is counted in clock ticks).
  const uint64_t kEach = std::max<uint64_t>(1 << 20, (uint64_t(256) << 20) / uint64_t(n));
  Cell c{true};
  c.fresh = ReadStats(p.pid);
  // The connections are opened first (the open load measures that); the command that starts each
  // download goes out once all are open.
  std::vector<int> fds(size_t(n), -1);
  Parallel(n, 32, [&](int i) { fds[size_t(i)] = DialVia(p, target_port); });
  std::vector<int> good;
  for (int fd : fds) {
    if (fd >= 0) {
      good.push_back(fd);
    } else {
      c.failed++;
    }
  }
  PeakSampler peak(p.pid);
  double cpu0 = CpuSecs(p.pid);
  std::array<uint8_t, 9> cmd{'D'};
  for (int i = 0; i < 8; i++) cmd[8 - i] = uint8_t(kEach >> (8 * i));
  for (int fd : good) WriteAllFd(fd, cmd.data(), cmd.size());
  c.bytes = ReadAll(good, 0, {}, Clock::now() + std::chrono::seconds(120), kEach, &c.failed);
  c.cpu = CpuSecs(p.pid) - cpu0;
  c.with = peak.Stop();
  c.n = int(good.size());
  CloseAll(good);
  SettleBack(p.pid, c.fresh);
  return c;
}

Cell RunOpen(const Proxy& p, int target_port, int n) {
  Cell c{true};
  c.fresh = ReadStats(p.pid);
  const int total = std::max(n, 200);
  std::atomic<int> ok{0}, bad{0};
  PeakSampler peak(p.pid);
  PerfCount perf(p.pid);
  double cpu0 = CpuSecs(p.pid);
  Parallel(total, n, [&](int i) {
    int fd = OpenVia(p, target_port, 'E', 0);
    uint8_t b = uint8_t(i * 7 + 1), back = 0;
    if (fd >= 0 && WriteAllFd(fd, &b, 1) && ReadFullFd(fd, &back, 1) && back == b) {
      ok++;
    } else {
      bad++;
    }
    if (fd >= 0) ::close(fd);
  });
  c.cpu = CpuSecs(p.pid) - cpu0;
  c.perf = perf.Stop();
  c.total = total;
  c.with = peak.Stop();
  c.n = ok.load();
  c.failed = bad.load();
  SettleBack(p.pid, c.fresh);
  return c;
}

// One proxy's side of the soak, counted by the threads that carry its traffic.
struct SoakLoad {
  std::atomic<long> requests{0};     // short requests answered in full
  std::atomic<long> req_failed{0};   // short requests that failed (mostly those a restart cut)
  std::atomic<long> downloads{0};    // long downloads read to the end
  std::atomic<long> cut{0};          // long downloads that ended early or could not open
  std::atomic<long> wrong{0};        // connections that delivered a byte the target did not send
  std::atomic<uint64_t> bytes{0};
};

// Reads up to n pattern bytes from fd, at `rate` bytes a second when rate > 0, until stop; the
// bytes read, with *wrong set (and the read ended) at a byte the target did not send.
uint64_t ReadPattern(int fd, uint64_t n, double rate, const std::atomic<bool>& stop, bool* wrong) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  const auto start = Clock::now();
  while (got < n && !stop) {
    if (rate > 0) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(double(got) / rate));
      if (due > Clock::now()) std::this_thread::sleep_until(due);
    }
    ssize_t r = ::recv(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), n - got)), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (ssize_t k = 0; k < r; k++) {
      if (buf[size_t(k)] != PatternAt(got + uint64_t(k))) {
        *wrong = true;
        return got;
      }
    }
    got += uint64_t(r);
  }
  return got;
}

// Short requests, one every `every` on this thread (1 to 64 KiB each), as a browser's page loads.
void SoakShort(Proxy proxy, int target_port, uint64_t seed, std::chrono::milliseconds every,
               const std::atomic<bool>& stop, SoakLoad& l) {
  auto next = Clock::now();
  for (uint64_t i = seed; !stop; i++) {
    next += every;
    const uint64_t n = uint64_t(1024) << (i % 7);
    int fd = OpenVia(proxy, target_port, 'D', n);
    bool wrong = false;
    const uint64_t got = fd >= 0 ? ReadPattern(fd, n, 0, stop, &wrong) : 0;
    if (fd >= 0) ::close(fd);
    l.bytes += got;
    if (wrong) l.wrong++;
    if (got == n) {
      l.requests++;
    } else if (!stop) {
      l.req_failed++;
    }
    // A thread that fell far behind (a stall) starts afresh instead of catching up in a burst.
    if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

// Long downloads read at a steady rate, one after another, as a download manager's.
void SoakLong(Proxy proxy, int target_port, uint64_t size, double rate,
              const std::atomic<bool>& stop, SoakLoad& l) {
  while (!stop) {
    int fd = OpenVia(proxy, target_port, 'D', size);
    if (fd < 0) {
      l.cut++;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its server is restarting
      continue;
    }
    bool wrong = false;
    const uint64_t got = ReadPattern(fd, size, rate, stop, &wrong);
    ::close(fd);
    l.bytes += got;
    if (wrong) l.wrong++;
    if (got == size) {
      l.downloads++;
    } else if (!stop) {
      l.cut++;
    }
  }
}

// Waits until the process's resident memory has not fallen for a second (at most 10 s); the
// last reading.
long SettledRss(pid_t pid) {
  long last = ReadStats(pid).rss_kib;
  for (auto end = Clock::now() + std::chrono::seconds(10), still = Clock::now();
       Clock::now() < end && Clock::now() - still < std::chrono::seconds(1);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long next = ReadStats(pid).rss_kib;
    if (next < last) still = Clock::now();
    last = next;
  }
  return last;
}

using nv::bench::Hex;

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string x; std::getline(ss, x, ',');) out.push_back(x);
  return out;
}

std::string Ratio(double a, double b) {
  if (b <= 0) return "-";
  return fmt::format("{:.2f}", a / b);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string client = NV_CLIENT_PATH, server = NV_TESTSERVER_PATH;
  std::vector<int> ns = {1, 10, 100, 1000};
  std::vector<std::string> loads = {"idle", "slow", "full", "open"};
  std::vector<std::string> only = {"nv",     "nv-ws",  "nv-mux",   "nv-quic",    "nv-tls",
                                   "nv-reality", "nv-h2c", "nv-h2", "nv-noise", "nv-connect",
                                   "nv-forward", "ss"};
  int slow_secs = 3, cycles = 0, soak_kill_secs = 120;
  double soak_mins = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "-client") {
      client = v;
    } else if (f == "-server") {
      server = v;
    } else if (f == "-n") {
      ns.clear();
      for (auto& x : Split(v)) ns.push_back(std::stoi(x));
    } else if (f == "-loads") {
      loads = Split(v);
    } else if (f == "-only") {
      only = Split(v);
    } else if (f == "-slow-secs") {
      slow_secs = std::stoi(v);
    } else if (f == "-cycles") {
      cycles = std::stoi(v);
    } else if (f == "-soak-mins") {
      soak_mins = std::stod(v);
    } else if (f == "-soak-kill-secs") {
      soak_kill_secs = std::max(1, std::stoi(v));
    }
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max = std::max<rlim_t>(lim.rlim_max, 65536);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::mt19937_64 rng(1);
  g_data.resize(kChunk);
  for (auto& b : g_data) b = uint8_t(rng());
  Target target;

  std::string key = Hex(32), token = Hex(8);
  // Each nv-client gets a tunnel server of its own, so one proxy's load never shares a server
  // with another's.
  auto start_server = [&](std::vector<std::string> argv, std::unique_ptr<Child>& child) {
    return nv::bench::StartTestServer(std::move(argv), key, token, child);
  };
  // The soak kills the tunnel servers and starts them again at the address each was given.
  struct Server {
    std::vector<std::string> argv;
    std::unique_ptr<Child> child;
    std::string addr;
  };
  // The TLS servers' throw-away certificate (the clients verify none: -tls-skip-verify, and QUIC
  // checks no certificate without -tls).
  std::string pki = (std::filesystem::temp_directory_path() / "nv-scale-pki-XXXXXX").string();
  if (::mkdtemp(pki.data()) == nullptr) pki = "/tmp";
  // REALITY: a fresh key pair; the client holds the public half.
  std::vector<uint8_t> reality_priv(32);
  for (auto& b : reality_priv) b = uint8_t(rng());
  const std::string reality_short_id = Hex(8), reality_sni = "www.example.com";
  std::string reality_pub;
  if (auto pub = nv::tls13::X25519PublicFromPrivate(reality_priv)) {
    reality_pub = nv::Base64URLEncode(*pub);
  }
  const std::vector<std::string> tls_server = {"-listen", "", "-tls-gen-dir", pki};
  const std::vector<std::string> tls_client = {"-tls", "-tls-skip-verify"};
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each row: nv-client's arguments beyond the common ones, its tunnel server's (its first
  // listener is the one the client dials), and the door the connections enter by. The doors
  // other than SOCKS are measured over plain tcp.
  struct NvRow {
    std::string name;
    std::vector<std::string> server, client;
    Door door = Door::kSocks;
  };
  const std::vector<NvRow> rows = {
      {"nv", {"-listen", "127.0.0.1:0"}, {}},
      {"nv-ws", {"-listen", "", "-ws-listen", "127.0.0.1:0"}, {"-transport", "ws"}},
      {"nv-mux", {"-mux", "-listen", "127.0.0.1:0"}, {"-mux"}},
      {"nv-quic", cat(tls_server, {"-quic-listen", "127.0.0.1:0"}), {"-transport", "quic"}},
      {"nv-tls", cat(tls_server, {"-tls-listen", "127.0.0.1:0"}), tls_client},
      {"nv-reality",
       {"-listen", "", "-reality-listen", "127.0.0.1:0", "-reality-private-key",
        nv::Base64URLEncode(reality_priv), "-reality-short-ids", reality_short_id,
        "-reality-server-names", reality_sni},
       {"-transport", "reality", "-reality-public-key", reality_pub, "-reality-short-id",
        reality_short_id, "-reality-server-name", reality_sni}},
      {"nv-h2c", {"-listen", "", "-h2c-listen", "127.0.0.1:0"}, {"-transport", "http2"}},
      {"nv-h2", cat(tls_server, {"-h2-listen", "127.0.0.1:0"}),
       cat({"-transport", "http2"}, tls_client)},
      {"nv-noise", {"-listen", "127.0.0.1:0", "-obfs", "noise"}, {"-obfs", "noise"}},
      {"nv-connect", {"-listen", "127.0.0.1:0"}, {}, Door::kConnect},
      {"nv-forward", {"-listen", "127.0.0.1:0"}, {}, Door::kForward},
  };
  std::vector<Server> nv_servers;
  std::vector<std::string> nv_addrs;
  for (const auto& r : rows) {
    if (std::find(only.begin(), only.end(), r.name) == only.end()) {
      nv_addrs.emplace_back();
      continue;
    }
    Server s{cat({server}, r.server)};
    s.addr = start_server(s.argv, s.child);
    std::replace(s.argv.begin(), s.argv.end(), std::string("127.0.0.1:0"), s.addr);
    nv_addrs.push_back(s.addr);
    nv_servers.push_back(std::move(s));
  }
  std::vector<std::string> ss_server_argv;
  std::unique_ptr<Child> ss_server;
  int ss_server_port = 0;

  std::vector<std::unique_ptr<Child>> children;
  std::vector<Proxy> proxies;
  auto want = [&](const std::string& n) {
    return std::find(only.begin(), only.end(), n) != only.end();
  };
  auto add_nv = [&](const NvRow& r, const std::string& addr) {
    if (!want(r.name)) return;
    int socks = FreePort(), door = FreePort();
    std::vector<std::string> argv = {client, "-mode", "socks", "-server", addr, "-key", key,
                                     "-token", token, "-socks", fmt::format("127.0.0.1:{}", socks),
                                     "-stats-addr", ""};
    argv.insert(argv.end(), r.client.begin(), r.client.end());
    if (r.door == Door::kConnect) {
      argv.insert(argv.end(), {"-http-proxy", fmt::format("127.0.0.1:{}", door)});
    } else if (r.door == Door::kForward) {
      argv.insert(argv.end(), {"-forward", fmt::format("{}:127.0.0.1:{}", door, target.Port())});
    } else {
      door = socks;
    }
    children.push_back(std::make_unique<Child>(argv));
    if (!addr.empty() && children.back()->ok() && WaitListening(door)) {
      proxies.push_back({r.name, door, children.back()->pid(), r.door});
    } else {
      std::fprintf(stderr, "%s did not start\n", r.name.c_str());
    }
  };
  for (size_t i = 0; i < rows.size(); i++) add_nv(rows[i], nv_addrs[i]);
  if (want("ss")) {
    int ssp = FreePort(), slp = FreePort();
    std::string pass = Hex(16);
    ss_server_argv = {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssp), "-k", pass,
                      "-m", "chacha20-ietf-poly1305", "-n", "65536"};
    ss_server = std::make_unique<Child>(ss_server_argv);
    ss_server_port = ssp;
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        "ss-local", "-s", "127.0.0.1", "-p", std::to_string(ssp), "-b", "127.0.0.1", "-l",
        std::to_string(slp), "-k", pass, "-m", "chacha20-ietf-poly1305", "-n", "65536"}));
    if (children.back()->ok() && WaitListening(ssp) && WaitListening(slp)) {
      proxies.push_back({"ss", slp, children.back()->pid()});
    } else {
      std::fprintf(stderr, "shadowsocks-libev (ss-server, ss-local) did not start\n");
    }
  }

  std::printf("per connection: memory = (RSS with N open - before) / N, threads and descriptors\n"
              "the same; CPU of the proxy process alone (the tunnel servers are not counted).\n"
              "x ss: the figure over ss-local's for the same load and N. Every byte is checked.\n");
  std::map<std::string, std::map<std::string, std::map<int, Cell>>> res;
  bool ok = true;
  for (const auto& load : loads) {
    for (int n : ns) {
      // The proxies take turns at each load and N, so load on the machine hits them alike.
      for (const auto& p : proxies) {
        Cell c;
        if (load == "idle") c = RunIdle(p, target.Port(), n);
        if (load == "slow") c = RunSlow(p, target.Port(), n, slow_secs);
        if (load == "full") c = RunFull(p, target.Port(), n);
        if (load == "open") c = RunOpen(p, target.Port(), n);
        if (c.failed) ok = false;
        res[load][p.name][n] = c;
      }
    }
    std::printf("\n%s\n", load == "idle"   ? "idle: one byte each way, then open and quiet"
                          : load == "slow" ? "slow readers: each connection read 1 KiB per 100 ms"
                          : load == "full" ? "full speed: each connection downloads max(1 MiB, 256 MiB / N)"
                                           : "open, one byte each way, close");
    std::printf("%-10s %5s %6s %10s %8s %7s %7s %10s %9s %8s %8s %8s\n", "proxy", "N", "failed",
                "KiB/conn", "thr/conn", "fd/conn", "RSS MiB", "CPU ms/conn", "CPU s/GB",
                "mem x ss", "CPU x ss", "GB x ss");
    for (int n : ns) {
      for (const auto& p : proxies) {
        const Cell& c = res[load][p.name][n];
        if (!c.ran) continue;
        const Cell& ss = res[load]["ss"][n];
        double per_conn_ms = c.n ? c.cpu * 1000 / c.n : 0;
        double ss_ms = ss.n ? ss.cpu * 1000 / ss.n : 0;
        double gb = c.bytes > 0 ? c.cpu / (c.bytes / 1e9) : 0;
        double ss_gb = ss.bytes > 0 ? ss.cpu / (ss.bytes / 1e9) : 0;
        std::printf("%-10s %5d %6d %10.1f %8.2f %7.2f %7.1f %10.3f %9s %8s %8s %8s\n",
                    p.name.c_str(), n, c.failed, c.mem(), c.thr(), c.fds(), c.with.rss_kib / 1024.0,
                    per_conn_ms, gb > 0 ? fmt::format("{:.2f}", gb).c_str() : "-",
                    p.name == "ss" ? "" : Ratio(std::max(c.mem(), 0.1), std::max(ss.mem(), 0.1)).c_str(),
                    p.name == "ss" ? "" : Ratio(per_conn_ms, ss_ms).c_str(),
                    p.name == "ss" || gb <= 0 ? "" : Ratio(gb, ss_gb).c_str());
      }
    }
    if (load == "open") {
      std::printf("perf stat per connection (of the proxy process; -1: perf could not count)\n"
                  "%-10s %5s %12s %12s %12s\n",
                  "proxy", "N", "ctx sw", "syscalls", "threads made");
      for (int n : ns) {
        for (const auto& p : proxies) {
          const Cell& c = res[load][p.name][n];
          if (!c.ran || c.total == 0) continue;
          auto per = [&](long v) { return v < 0 ? -1.0 : double(v) / c.total; };
          std::printf("%-10s %5d %12.2f %12.2f %12.2f\n", p.name.c_str(), n,
                      per(c.perf.ctxsw), per(c.perf.syscalls), per(c.perf.threads));
        }
      }
    }
    std::fflush(stdout);
  }

  if (cycles > 0) {
    const int n = *std::max_element(ns.begin(), ns.end());
    std::printf("\nafter load: %d cycles of the full load at N = %d; RSS once each has settled\n",
                cycles, n);
    for (const auto& p : proxies) {
      ProcStats fresh = ReadStats(p.pid);
      std::vector<long> rss;
      for (int i = 0; i < cycles; i++) {
        Cell c = RunFull(p, target.Port(), n);
        if (c.failed) ok = false;
        rss.push_back(SettledRss(p.pid));
      }
      auto median = [](std::vector<long> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2] / 1024.0;
      };
      size_t half = rss.size() / 2;
      std::printf("%-10s fresh %.1f MiB; after each cycle:", p.name.c_str(), fresh.rss_kib / 1024.0);
      for (long r : rss) std::printf(" %.1f", r / 1024.0);
      std::printf("\n%-10s median first half %.1f MiB, second half %.1f MiB\n", p.name.c_str(),
                  median({rss.begin(), rss.begin() + long(half)}),
                  median({rss.begin() + long(half), rss.end()}));
    }
  }

  if (soak_mins > 0 && !proxies.empty()) {
    // Paced, so every proxy is offered the same requests and bytes.
    constexpr int kShortThreads = 4, kLongThreads = 4;
    constexpr auto kShortEvery = std::chrono::milliseconds(50);
    constexpr uint64_t kLongSize = uint64_t(256) << 20;
    constexpr double kLongRate = 4 << 20;
    const auto secs = std::chrono::duration<double>(soak_mins * 60);
    std::printf("\nsoak: %.1f min, every proxy at once: %d short requests a second (1-64 KiB), "
                "%d long downloads of %llu MiB at %.0f MiB/s each; the tunnel servers killed and "
                "started again every %d s\n",
                soak_mins, kShortThreads * int(1000 / kShortEvery.count()), kLongThreads,
                (unsigned long long)(kLongSize >> 20), kLongRate / (1 << 20), soak_kill_secs);
    std::fflush(stdout);
    struct Side {
      SoakLoad load;
      long rss_start = 0, rss_peak = 0, rss_end = 0, rss_settled = 0;
      double cpu0 = 0, cpu = 0;
    };
    std::vector<std::unique_ptr<Side>> sides;
    for (const auto& p : proxies) {
      auto s = std::make_unique<Side>();
      s->rss_start = SettledRss(p.pid);
      s->rss_peak = s->rss_start;
      sides.push_back(std::move(s));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (size_t k = 0; k < proxies.size(); k++) {
      sides[k]->cpu0 = CpuSecs(proxies[k].pid);
      for (int i = 0; i < kShortThreads; i++) {
        ts.emplace_back(SoakShort, proxies[k], target.Port(), uint64_t(i), kShortEvery,
                        std::cref(stop), std::ref(sides[k]->load));
      }
      for (int i = 0; i < kLongThreads; i++) {
        ts.emplace_back(SoakLong, proxies[k], target.Port(), kLongSize, kLongRate,
                        std::cref(stop), std::ref(sides[k]->load));
      }
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(secs);
    auto next_kill = start + std::chrono::seconds(soak_kill_secs);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (size_t k = 0; k < proxies.size(); k++) {
        sides[k]->rss_peak = std::max(sides[k]->rss_peak, ReadStats(proxies[k].pid).rss_kib);
      }
      if (Clock::now() < next_kill || Clock::now() >= end) continue;
      next_kill += std::chrono::seconds(soak_kill_secs);
      std::printf("%5.0f s:", std::chrono::duration<double>(Clock::now() - start).count());
      for (const auto& p : proxies) {
        ProcStats st = ReadStats(p.pid);
        std::printf("  %s %.1f MiB %ld thr", p.name.c_str(), st.rss_kib / 1024.0, st.threads);
      }
      std::printf("; servers killed and started again\n");
      std::fflush(stdout);
      for (auto& s : nv_servers) {
        ::kill(s.child->pid(), SIGKILL);
        s.child.reset();
        if (start_server(s.argv, s.child) != s.addr) {
          std::fprintf(stderr, "nv-testserver did not start again at %s\n", s.addr.c_str());
          ok = false;
        }
      }
      if (ss_server) {
        ::kill(ss_server->pid(), SIGKILL);
        ss_server.reset();
        ss_server = std::make_unique<Child>(ss_server_argv);
        if (!ss_server->ok() || !WaitListening(ss_server_port)) {
          std::fprintf(stderr, "ss-server did not start again\n");
          ok = false;
        }
      }
    }
    for (size_t k = 0; k < proxies.size(); k++) {
      sides[k]->cpu = CpuSecs(proxies[k].pid) - sides[k]->cpu0;
      sides[k]->rss_end = ReadStats(proxies[k].pid).rss_kib;
    }
    stop = true;
    for (auto& t : ts) t.join();
    for (size_t k = 0; k < proxies.size(); k++) sides[k]->rss_settled = SettledRss(proxies[k].pid);
    const Side* ss_side = nullptr;
    for (size_t k = 0; k < proxies.size(); k++) {
      if (proxies[k].name == "ss") ss_side = sides[k].get();
    }
    std::printf("%-10s %8s %7s %6s %5s %8s %6s %7s %9s %8s %8s %8s %8s %8s\n", "proxy",
                "requests", "failed", "long", "cut", "MiB", "wrong", "CPU s", "ms/req",
                "CPU x ss", "RSS start", "peak", "end", "settled");
    for (size_t k = 0; k < proxies.size(); k++) {
      const Side& s = *sides[k];
      const long req = s.load.requests.load();
      if (s.load.wrong) ok = false;
      std::printf("%-10s %8ld %7ld %6ld %5ld %8.0f %6ld %7.2f %9.3f %8s %9.1f %8.1f %8.1f %8.1f\n",
                  proxies[k].name.c_str(), req, s.load.req_failed.load(), s.load.downloads.load(),
                  s.load.cut.load(), double(s.load.bytes.load()) / (1 << 20), s.load.wrong.load(),
                  s.cpu, req ? s.cpu * 1000 / double(req) : 0.0,
                  ss_side && ss_side != &s && ss_side->load.requests && req
                      ? Ratio(s.cpu / double(req), ss_side->cpu / double(ss_side->load.requests))
                            .c_str()
                      : "",
                  s.rss_start / 1024.0, s.rss_peak / 1024.0, s.rss_end / 1024.0,
                  s.rss_settled / 1024.0);
    }
    std::printf("(ms/req: the proxy's CPU over the soak, long downloads included, per short "
                "request answered; RSS in MiB)\n");
  }
  if (pki != "/tmp") std::filesystem::remove_all(pki);
  return ok ? 0 : 1;
}
