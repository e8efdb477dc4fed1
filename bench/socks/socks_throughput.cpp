// Bulk throughput of one TCP stream on loopback, three ways in one run:
//   direct     client -> target
//   nv         client -> nv-client (SOCKS5) -> nv-testserver -> target
//   nv-ws, nv-http2  the same over the WebSocket and cleartext HTTP/2 transports
//   nv-quic, nv-mux  the same over QUIC, and over TCP inside the stream multiplexer (-mux)
//   shadowsocks client -> ss-local (SOCKS5) -> ss-server -> target (chacha20-ietf-poly1305)
// Both directions are measured: download (the target sends) and upload (the target receives and
// acknowledges the last byte). Each figure is the best of several rounds, taken in turn across
// the paths, and the ratios
// nv/direct and nv/shadowsocks are printed at the end. Beside each rate, the CPU time the path's
// two proxy processes spent per GB moved (over all rounds): what the speed costs, which is what
// a user on battery pays.
//
// Before the transfers, the cost of idle connections: N connections through nv-client (tcp) and
// through ss-local each carry one byte each way and then sit idle; the proxy's resident memory,
// threads and descriptors are read from /proc when fresh, with the N open, and once they have
// closed (the test server's growth is shown too).
//
// Usage: socks_throughput [-client PATH] [-server PATH] [-mib N] [-rounds R] [-idle N]
//                         [-only NAME,...]
// (-only: measure just the named paths, e.g. -only nv-quic, or -only idle; -idle 0 skips the
// idle rows)
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "common/net/socket.h"

namespace {

using nv::bench::Child;
using nv::bench::Hex;
using nv::bench::ProcStats;
using nv::bench::ReadStats;
using nv::net::StreamConnPtr;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;

// The far end: "D" + length sends that many bytes and closes; "U" + length reads that many and
// answers one byte; "I" answers one byte and waits for the client to close (an idle connection).
class Target {
 public:
  Target() {
    l_ = nv::net::TcpListener::Listen("127.0.0.1:0").value();
    std::mt19937_64 rng(1);
    data_.resize(kChunk);
    for (auto& b : data_) b = static_cast<uint8_t>(rng());
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::thread([this, conn = StreamConnPtr(*c)] { Serve(conn); }).detach();
      }
    });
  }
  ~Target() {
    l_->Close();
    t_.join();
  }
  int Port() const { return l_->Port(); }

 private:
  void Serve(const StreamConnPtr& c) {
    std::array<uint8_t, 9> cmd;
    if (nv::net::ReadFull(*c, cmd).err) return;
    uint64_t n = 0;
    for (int i = 1; i < 9; i++) n = n << 8 | cmd[i];
    if (cmd[0] == 'I') {
      uint8_t b = 'K';
      if (!nv::net::WriteAll(*c, {&b, 1}).err) {
        while (!c->Read({&b, 1}).err) {
        }
      }
    } else if (cmd[0] == 'D') {
      while (n > 0) {
        size_t k = std::min<uint64_t>(n, data_.size());
        if (nv::net::WriteAll(*c, {data_.data(), k}).err) break;
        n -= k;
      }
    } else {
      std::vector<uint8_t> buf(kChunk);
      while (n > 0) {
        auto r = c->Read({buf.data(), std::min<uint64_t>(n, buf.size())});
        n -= r.n;
        if (r.err) break;
      }
      uint8_t ack = 'K';
      nv::net::WriteAll(*c, {&ack, 1});
    }
    c->Close();
  }
  std::unique_ptr<nv::net::TcpListener> l_;
  std::thread t_;
  std::vector<uint8_t> data_;
};

int FreePort() {
  auto l = nv::net::TcpListener::Listen("127.0.0.1:0").value();
  return l->Port();
}

// Waits until something accepts connections at addr.
bool WaitListening(const std::string& addr) {
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    auto c = nv::net::DialTCPTimeout(addr, std::chrono::seconds(1));
    if (c) {
      (*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Socks5Connect(nv::net::StreamConn& c, int port) {
  std::vector<uint8_t> req = {5,
                              1,
                              0,
                              5,
                              1,
                              0,
                              1,
                              127,
                              0,
                              0,
                              1,
                              static_cast<uint8_t>(port >> 8),
                              static_cast<uint8_t>(port)};
  if (nv::net::WriteAll(c, req).err) return false;
  std::array<uint8_t, 12> rep;
  if (nv::net::ReadFull(c, rep).err) return false;
  return rep[0] == 5 && rep[1] == 0 && rep[3] == 0;
}

// One transfer; bytes per second, or nullopt when it failed.
std::optional<double> Transfer(const std::string& via_socks, int target_port, char dir,
                               uint64_t n) {
  std::string addr = via_socks.empty() ? fmt::format("127.0.0.1:{}", target_port) : via_socks;
  auto c = nv::net::DialTCPTimeout(addr, std::chrono::seconds(10));
  if (!c) return std::nullopt;
  StreamConnPtr conn = *c;
  if (!via_socks.empty() && !Socks5Connect(*conn, target_port)) return std::nullopt;
  std::array<uint8_t, 9> cmd{static_cast<uint8_t>(dir)};
  for (int i = 0; i < 8; i++) cmd[8 - i] = static_cast<uint8_t>(n >> (8 * i));

  std::vector<uint8_t> buf(kChunk);
  auto start = Clock::now();
  if (nv::net::WriteAll(*conn, cmd).err) return std::nullopt;
  uint64_t moved = 0;
  if (dir == 'D') {
    for (;;) {
      auto r = conn->Read(buf);
      moved += r.n;
      if (r.err) break;
    }
  } else {
    while (moved < n) {
      size_t k = std::min<uint64_t>(n - moved, buf.size());
      if (nv::net::WriteAll(*conn, {buf.data(), k}).err) break;
      moved += k;
    }
    std::array<uint8_t, 1> ack;
    if (nv::net::ReadFull(*conn, ack).err) return std::nullopt;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  conn->Close();
  if (moved != n) return std::nullopt;
  return static_cast<double>(n) / secs;
}

// CPU time the processes have used so far (user and system, every thread, in clock ticks).
long CpuTicks(const std::vector<pid_t>& pids) {
  long sum = 0;
  for (pid_t pid : pids) sum += nv::bench::CpuTicks(pid);
  return sum;
}

// n connections through the SOCKS proxy at via, each after one byte each way; fewer when the
// proxy stops accepting.
std::vector<StreamConnPtr> OpenIdle(const std::string& via, int target_port, int n) {
  std::vector<StreamConnPtr> conns;
  for (int i = 0; i < n; i++) {
    auto c = nv::net::DialTCPTimeout(via, std::chrono::seconds(10));
    if (!c || !Socks5Connect(**c, target_port)) break;
    std::array<uint8_t, 9> cmd{'I'};
    std::array<uint8_t, 1> ack;
    if (nv::net::WriteAll(**c, cmd).err || nv::net::ReadFull(**c, ack).err) break;
    conns.push_back(*c);
  }
  return conns;
}

// Polls the process until its threads and descriptors are back to fresh (bounded), then until
// its resident memory has stopped falling for a second (bounded): what it keeps after a burst.
ProcStats SettleAfterClose(pid_t pid, const ProcStats& fresh) {
  auto end = Clock::now() + std::chrono::seconds(15);
  ProcStats s = ReadStats(pid);
  while (Clock::now() < end && (s.threads > fresh.threads || s.fds > fresh.fds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = ReadStats(pid);
  }
  auto still = Clock::now();
  while (Clock::now() < end && Clock::now() - still < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProcStats next = ReadStats(pid);
    if (next.rss_kib < s.rss_kib) still = Clock::now();
    s = next;
  }
  return s;
}

struct IdleRow {
  std::string name;
  ProcStats fresh, with, after;
  int n = 0;
  long server_threads = 0;  // the tunnel server's growth, where there is one
};

// One idle round against the proxy process `pid` (and the tunnel server `server`, or 0).
IdleRow MeasureIdle(const std::string& name, const std::string& via, pid_t pid, pid_t server,
                    int target_port, int n) {
  IdleRow row{name};
  row.fresh = ReadStats(pid);
  long server_fresh = server ? ReadStats(server).threads : 0;
  auto conns = OpenIdle(via, target_port, n);
  row.n = static_cast<int>(conns.size());
  // Idle means idle: a relay keeps its thread through a short quiet spell before it parks, so
  // the open state is read once the thread count has stopped falling (bounded).
  row.with = ReadStats(pid);
  for (auto end = Clock::now() + std::chrono::seconds(5), still = Clock::now();
       Clock::now() < end && Clock::now() - still < std::chrono::milliseconds(500);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProcStats next = ReadStats(pid);
    if (next.threads < row.with.threads) still = Clock::now();
    row.with = next;
  }
  if (server) row.server_threads = ReadStats(server).threads - server_fresh;
  for (auto& c : conns) c->Close();
  conns.clear();
  row.after = SettleAfterClose(pid, row.fresh);
  return row;
}

void PrintIdle(const std::vector<IdleRow>& rows) {
  std::printf(
      "\nidle connections (one byte each way, then idle), per connection = (open - fresh) / N\n");
  std::printf("%-12s %6s %11s %12s %10s %8s %14s %9s\n", "proxy", "N", "fresh RSS", "KiB/conn",
              "thr/conn", "fds/conn", "RSS after close", "/ fresh");
  for (const auto& r : rows) {
    if (r.n == 0) {
      std::printf("%-12s failed\n", r.name.c_str());
      continue;
    }
    double n = r.n;
    std::printf("%-12s %6d %7.1f MiB %12.1f %10.2f %8.2f %10.1f MiB %9.2f\n", r.name.c_str(), r.n,
                r.fresh.rss_kib / 1024.0, (r.with.rss_kib - r.fresh.rss_kib) / n,
                (r.with.threads - r.fresh.threads) / n, (r.with.fds - r.fresh.fds) / n,
                r.after.rss_kib / 1024.0, double(r.after.rss_kib) / double(r.fresh.rss_kib));
    if (r.server_threads) {
      std::printf("%-12s tunnel server threads per connection: %.2f\n", "", r.server_threads / n);
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string client = NV_CLIENT_PATH, server = NV_TESTSERVER_PATH;
  uint64_t mib = 256;
  int rounds = 5;
  int idle = 1000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "-client")
      client = v;
    else if (f == "-server")
      server = v;
    else if (f == "-mib")
      mib = std::stoull(v);
    else if (f == "-rounds")
      rounds = std::stoi(v);
    else if (f == "-idle")
      idle = std::stoi(v);
    else if (f == "-only")
      only = "," + v + ",";
  }
  const uint64_t n = mib << 20;
  // The idle rows hold thousands of sockets at once on this side too.
  nv::net::RaiseOpenFileLimit();
  Target target;

  std::string key = Hex(32), token = Hex(8);
  int out = -1;
  Child ts({server, "-listen", "127.0.0.1:0", "-ws-listen", "127.0.0.1:0", "-h2c-listen",
            "127.0.0.1:0", "-key", key, "-token", token, "-quiet"},
           &out);
  // One listening line each: tcp, ws, h2c.
  std::string ts_addrs[3];
  for (auto& a : ts_addrs) {
    std::string line;
    for (char ch; ::read(out, &ch, 1) == 1 && ch != '\n';) line += ch;
    a = line.substr(line.rfind(' ') + 1);
  }
  ::close(out);
  // Separate servers for QUIC and for the multiplexer (-mux wraps every listener it has).
  std::unique_ptr<Child> ts_quic, ts_mux;
  char pki[] = "/tmp/nv-bench-pki.XXXXXX";  // the QUIC listener's throw-away certificates
  std::string pki_dir = ::mkdtemp(pki) ? pki : "";
  std::string quic_addr = nv::bench::StartTestServer(
      {server, "-listen", "", "-tls-gen-dir", pki_dir, "-quic-listen", "127.0.0.1:0"}, key, token,
      ts_quic);
  std::string mux_addr =
      nv::bench::StartTestServer({server, "-mux", "-listen", "127.0.0.1:0"}, key, token, ts_mux);
  const std::string& ts_addr = ts_addrs[0];
  std::string nv_socks = fmt::format("127.0.0.1:{}", FreePort());
  Child nv({client, "-mode", "socks", "-server", ts_addr, "-key", key, "-token", token, "-socks",
            nv_socks, "-stats-addr", ""});
  std::string ws_socks = fmt::format("127.0.0.1:{}", FreePort());
  Child nv_ws({client, "-mode", "socks", "-transport", "ws", "-server", ts_addrs[1], "-key", key,
               "-token", token, "-socks", ws_socks, "-stats-addr", ""});
  std::string h2_socks = fmt::format("127.0.0.1:{}", FreePort());
  Child nv_h2({client, "-mode", "socks", "-transport", "http2", "-server", ts_addrs[2], "-key", key,
               "-token", token, "-socks", h2_socks, "-stats-addr", ""});

  std::string quic_socks = fmt::format("127.0.0.1:{}", FreePort());
  Child nv_quic({client, "-mode", "socks", "-transport", "quic", "-server", quic_addr, "-key", key,
                 "-token", token, "-socks", quic_socks, "-stats-addr", ""});
  std::string mux_socks = fmt::format("127.0.0.1:{}", FreePort());
  Child nv_mux({client, "-mode", "socks", "-mux", "-server", mux_addr, "-key", key, "-token", token,
                "-socks", mux_socks, "-stats-addr", ""});

  std::string ss_server = fmt::format("{}", FreePort()), ss_local = fmt::format("{}", FreePort());
  std::string pass = Hex(16);
  Child sss({"ss-server", "-s", "127.0.0.1", "-p", ss_server, "-k", pass, "-m",
             "chacha20-ietf-poly1305"});
  Child ssl({"ss-local", "-s", "127.0.0.1", "-p", ss_server, "-b", "127.0.0.1", "-l", ss_local,
             "-k", pass, "-m", "chacha20-ietf-poly1305"});
  std::string ss_socks = "127.0.0.1:" + ss_local;

  bool have_nv = ts.ok() && nv.ok() && !ts_addr.empty() && WaitListening(nv_socks);
  bool have_ws = have_nv && nv_ws.ok() && !ts_addrs[1].empty() && WaitListening(ws_socks);
  bool have_h2 = have_nv && nv_h2.ok() && !ts_addrs[2].empty() && WaitListening(h2_socks);
  bool have_quic = have_nv && nv_quic.ok() && !quic_addr.empty() && WaitListening(quic_socks);
  bool have_mux = have_nv && nv_mux.ok() && !mux_addr.empty() && WaitListening(mux_socks);
  bool have_ss =
      sss.ok() && ssl.ok() && WaitListening("127.0.0.1:" + ss_server) && WaitListening(ss_socks);
  if (!have_nv) std::fprintf(stderr, "nv-client/nv-testserver did not start\n");
  if (!have_ss) std::fprintf(stderr, "shadowsocks-libev (ss-server, ss-local) did not start\n");

  // Idle first, while the proxies are fresh: bulk transfers leave buffers behind.
  bool want_idle = idle > 0 && (only.empty() || only.find(",idle,") != std::string::npos);
  if (want_idle) {
    std::vector<IdleRow> rows;
    if (have_nv)
      rows.push_back(MeasureIdle("nv", nv_socks, nv.pid(), ts.pid(), target.Port(), idle));
    if (have_ss)
      rows.push_back(MeasureIdle("shadowsocks", ss_socks, ssl.pid(), 0, target.Port(), idle));
    PrintIdle(rows);
    if (only == ",idle,") {
      if (!pki_dir.empty()) std::filesystem::remove_all(pki_dir);
      return 0;
    }
  }

  std::printf("one TCP stream on loopback, %llu MiB per transfer, best of %d\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("(CPU: seconds of the path's two proxy processes per GB moved, over all rounds)\n");
  std::printf("%-12s %14s %14s %9s %9s\n", "path", "download MB/s", "upload MB/s", "CPU down",
              "CPU up");
  // procs: the path's two proxy processes, whose CPU time is counted during its transfers (the
  // nv paths share one test server, idle while another path runs).
  struct Path {
    std::string name, via;
    bool on;
    std::vector<pid_t> procs;
  } paths[] = {{"direct", "", true, {}},
               {"nv", nv_socks, have_nv, {nv.pid(), ts.pid()}},
               {"nv-ws", ws_socks, have_ws, {nv_ws.pid(), ts.pid()}},
               {"nv-http2", h2_socks, have_h2, {nv_h2.pid(), ts.pid()}},
               {"nv-quic", quic_socks, have_quic, {nv_quic.pid(), ts_quic->pid()}},
               {"nv-mux", mux_socks, have_mux, {nv_mux.pid(), ts_mux->pid()}},
               {"shadowsocks", ss_socks, have_ss, {ssl.pid(), sss.pid()}}};
  // Rounds go across the paths in turn, so a burst of load on the shared machine hits every path
  // alike; each path keeps its best round. A failed transfer marks the path failed. CPU per byte
  // is summed over every round (a round is too short for the clock-tick counts alone).
  std::map<std::string, std::map<char, std::optional<double>>> res;
  std::map<std::string, std::map<char, bool>> failed;
  std::map<std::string, std::map<char, double>> cpu_secs, moved_gb;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int r = 0; r < rounds; r++) {
    for (auto& p : paths) {
      for (char dir : {'D', 'U'}) {
        if (!p.on || failed[p.name][dir]) continue;
        if (!only.empty() && only.find("," + p.name + ",") == std::string::npos) continue;
        long before = CpuTicks(p.procs);
        auto v = Transfer(p.via, target.Port(), dir, n);
        long after = CpuTicks(p.procs);
        if (!v) {
          failed[p.name][dir] = true;
          res[p.name][dir].reset();
          continue;
        }
        if (!res[p.name][dir] || *v > *res[p.name][dir]) res[p.name][dir] = v;
        cpu_secs[p.name][dir] += static_cast<double>(after - before) * tick;
        moved_gb[p.name][dir] += static_cast<double>(n) / 1e9;
      }
    }
  }
  auto show = [](std::optional<double> v) {
    return v ? fmt::format("{:14.0f}", *v / 1e6) : fmt::format("{:>14}", "failed");
  };
  // CPU seconds of the path's proxies per GB moved; nullopt where there is nothing to count.
  auto cpu_per_gb = [&](const Path& p, char dir) -> std::optional<double> {
    if (p.procs.empty() || failed[p.name][dir] || moved_gb[p.name][dir] == 0) return std::nullopt;
    return cpu_secs[p.name][dir] / moved_gb[p.name][dir];
  };
  auto show_cpu = [](std::optional<double> v) {
    return v ? fmt::format("{:9.2f}", *v) : fmt::format("{:>9}", "-");
  };
  std::map<std::string, std::map<char, std::optional<double>>> cpu;
  for (auto& p : paths) {
    if (!only.empty() && only.find("," + p.name + ",") == std::string::npos) continue;
    cpu[p.name]['D'] = cpu_per_gb(p, 'D');
    cpu[p.name]['U'] = cpu_per_gb(p, 'U');
    std::printf("%-12s %s %s %s %s\n", p.name.c_str(), show(res[p.name]['D']).c_str(),
                show(res[p.name]['U']).c_str(), show_cpu(cpu[p.name]['D']).c_str(),
                show_cpu(cpu[p.name]['U']).c_str());
  }
  bool ok = true;
  for (char dir : {'D', 'U'}) {
    const char* what = dir == 'D' ? "download" : "upload";
    auto nvv = res["nv"][dir], d = res["direct"][dir], ss = res["shadowsocks"][dir];
    if (nvv && d) std::printf("%s: nv / direct      = %.2f\n", what, *nvv / *d);
    for (const char* t : {"nv-ws", "nv-http2", "nv-quic", "nv-mux"}) {
      if (auto v = res[t][dir]; v && nvv)
        std::printf("%s: %s / nv = %.2f (target >= 0.7)\n", what, t, *v / *nvv);
    }
    if (nvv && ss) {
      std::printf("%s: nv / shadowsocks = %.2fx (target >= 1.5x)\n", what, *nvv / *ss);
    } else {
      ok = false;
    }
    if (auto a = cpu["nv"][dir], b = cpu["shadowsocks"][dir]; a && b && *a > 0)
      std::printf("%s: CPU per byte, nv / shadowsocks = %.2f (target <= 0.5)\n", what, *a / *b);
  }
  if (!pki_dir.empty()) std::filesystem::remove_all(pki_dir);
  return ok ? 0 : 1;
}
