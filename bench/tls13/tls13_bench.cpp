// Bulk throughput of the engine's TLS 1.3 records against OpenSSL's own TLS 1.3 (SSL_read /
// SSL_write), each over a fresh loopback TCP pair, same cipher suite, one writer thread and one
// reader thread. After the runs it prints engine/OpenSSL throughput ratios (target >= 0.8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "client/tls13/client.h"
#include "client/tls13/server.h"
#include "client/tls13/testutil/certgen.h"
#include "common/net/socket.h"

namespace nv::tls13 {
namespace {

// Each benchmark completes its handshake, starts a reader that drains the server side, and then
// times only the client's 256 KiB writes. Closing the client end is what lets the reader finish.
// The reporter stores each run's rate under its benchmark name, and main asks it for ratios once
// all runs are over. Those lookups spell out the registered arguments and options, so the two must
// change together.
constexpr size_t kChunk = 256 * 1024;

testutil::TempDir& Dir() {
  static testutil::TempDir d;
  return d;
}
const testutil::CertFiles& Leaf() {
  // Calling Dir() here completes the directory's construction first, so at exit it is destroyed
  // after these paths.
  static testutil::CertFiles f = testutil::MakeLeaf(Dir(), testutil::KeyKind::kEcdsa);
  return f;
}

const char* OpensslName(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    default:
      return "TLS_CHACHA20_POLY1305_SHA256";
  }
}

void Engine(benchmark::State& state) {
  uint16_t suite = uint16_t(state.range(0));
  auto pair = net::TcpPair();
  if (!pair) return state.SkipWithError("tcp pair");
  ServerConfig sc;
  sc.certificate = *LoadServerCertificate(Leaf().cert, Leaf().key);
  // Offering a single suite on the server forces the negotiation; the client config leaves its
  // list alone.
  sc.cipher_suites = {suite};
  // Placeholder that the handshake thread overwrites; it is read only after the join.
  Result<std::shared_ptr<TlsConn>> server = Error::New("no");
  // Both handshakes wait on each other's messages, so the server side needs its own thread.
  std::thread t([&] { server = ServerHandshake(pair->second, sc); });
  ClientConfig cc;
  cc.server_name = "localhost";
  cc.trust = TrustMode::kSkipVerify;
  auto client = ClientHandshake(pair->first, cc);
  t.join();
  if (!client.ok() || !server.ok()) return state.SkipWithError("handshake failed");
  std::thread reader([s = *server] {
    std::vector<uint8_t> buf(64 * 1024);
    while (!s->Read(buf).err) {
    }
  });
  Bytes chunk(kChunk, 0x5a);
  for (auto _ : state) {
    if ((*client)->Write(chunk).err) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // Counts bytes written: 4000 iterations give 4000 * 262144 = 1048576000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
  (*client)->Close();
  // The client must be closed before this join, since the reader leaves its loop only when Read
  // reports an error.
  reader.join();
  (*server)->Close();
}

void SetBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

void Openssl(benchmark::State& state) {
  uint16_t suite = uint16_t(state.range(0));
  auto pair = net::TcpPair();
  if (!pair) return state.SkipWithError("tcp pair");
  // The same sockets, driven by OpenSSL directly in blocking mode.
  int cfd = pair->first->Fd(), sfd = pair->second->Fd();
  // The loops below treat any short or negative result as final, so a non-blocking socket's "try
  // again" would end the run early.
  SetBlocking(cfd);
  SetBlocking(sfd);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX* c : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, OpensslName(suite));
    // Read-ahead lets OpenSSL pick up several records per read, as the engine does; without it
    // OpenSSL makes two reads per record and the comparison would flatter the engine.
    SSL_CTX_set_read_ahead(c, 1);
  }
  SSL_CTX_use_certificate_chain_file(sctx, Leaf().cert.c_str());
  SSL_CTX_use_PrivateKey_file(sctx, Leaf().key.c_str(), SSL_FILETYPE_PEM);
  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  SSL_set_fd(s, sfd);
  SSL_set_fd(c, cfd);
  std::thread t([&] { SSL_accept(s); });
  int ok = SSL_connect(c);
  t.join();
  if (ok != 1) {
    state.SkipWithError("openssl handshake failed");
  } else {
    std::thread reader([s] {
      std::vector<uint8_t> buf(64 * 1024);
      while (SSL_read(s, buf.data(), int(buf.size())) > 0) {
      }
    });
    Bytes chunk(kChunk, 0x5a);
    for (auto _ : state) {
      if (SSL_write(c, chunk.data(), int(chunk.size())) != int(chunk.size())) {
        state.SkipWithError("SSL_write failed");
        break;
      }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
    // Sends close_notify, which makes SSL_read return 0; the socket shutdown after it ends the
    // read even if that alert was not delivered.
    SSL_shutdown(c);
    ::shutdown(cfd, SHUT_RDWR);
    reader.join();
  }
  // SSL_set_fd leaves descriptor ownership with the caller, so the sockets stay with pair.
  SSL_free(s);
  SSL_free(c);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}

// Wall time is used because the work is spread over two threads, and CPU time of the writer alone
// would miss the reader.
BENCHMARK(Engine)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303)->MinTime(1.0)->UseRealTime();
BENCHMARK(Openssl)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303)->MinTime(1.0)->UseRealTime();

// Collects bytes/second per run to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // A repeated name overwrites the earlier rate. Runs without the counter leave no entry, so
      // their ratio is skipped.
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    // The suite arguments in decimal, as they appear in benchmark names: 0x1301 = 4865.
    for (const char* arg : {"4865", "4866", "4867"}) {
      // The suffix mirrors MinTime(1.0) and UseRealTime(); changing either makes the lookup miss
      // and the ratio vanish silently.
      auto e = rate_.find(std::string("Engine/") + arg + "/min_time:1.000/real_time");
      auto o = rate_.find(std::string("Openssl/") + arg + "/min_time:1.000/real_time");
      if (e == rate_.end() || o == rate_.end() || o->second == 0) continue;
      std::printf("ratio engine/openssl suite %s: %.2f (engine %.0f MB/s, openssl %.0f MB/s)\n",
                  arg, e->second / o->second, e->second / 1e6, o->second / 1e6);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace
}  // namespace nv::tls13

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nv::tls13::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
