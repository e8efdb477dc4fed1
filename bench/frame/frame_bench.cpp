// Frame path throughput against the raw AEAD it is built on.
//
//   build-*/bench/frame/frame_bench --benchmark_filter=Ratio
//
// BM_RawAead: OpenSSL ChaCha20-Poly1305 seal then open of one message, one keyed context per
//   direction, nonce from a counter: the floor cost of the cryptography.
// BM_ConnPipelined: one Conn writes frames from its own thread, the other end's ReadFrame runs
//   in the benchmark thread, over an AF_UNIX socket pair: how fast one tunnel connection moves
//   frames when writer and reader run side by side, as they do in the relay.
// BM_FloorPipelined: the same pipeline with no Conn at all (bare system calls and EVP): what the
//   frame format's two reads per frame cost on this kernel.
// BM_ConnPipelinedBatched: the same with the writer handing over 16 payloads per WriteFrames.
// BM_ConnSerial: the same work with write and read alternating in one thread.
// Each Conn benchmark measures the raw AEAD rate for the same size first and reports
// ratio_vs_raw_aead = framed bytes/s / raw seal+open bytes/s; the pipelined ones also report
// cpu_ratio_vs_raw_aead = raw seal+open's CPU time per byte / the whole pipeline's (both
// threads), which a loaded machine disturbs far less than the wall-time rate.
// BM_Seal{Pooled,FreshContext}: what reusing keyed contexts saves per message.
// BM_SocketOnly{Serial,Coalesced}: the I/O floor of a frame without cryptography: the format's
//   two writes and two reads, and for comparison one of each.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "client/crypto/cipher.h"
#include "client/tunnel/conn.h"
#include "common/net/socket.h"

namespace {

using namespace nv;
using Steady = std::chrono::steady_clock;

const std::vector<uint8_t> kKey(32, 0x42);

// One seal+open per call with raw EVP calls; the contexts are keyed once.
class RawAead {
 public:
  RawAead() {
    alg_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(enc_, alg_, kKey.data(), nullptr, nullptr);
    EVP_DecryptInit_ex2(dec_, alg_, kKey.data(), nullptr, nullptr);
  }
  ~RawAead() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_CIPHER_free(alg_);
  }
  bool SealOpen(const std::vector<uint8_t>& pt, std::vector<uint8_t>& ct,
                std::vector<uint8_t>& out) {
    uint8_t nonce[12] = {};
    uint8_t tag[16];
    ++counter_;
    std::memcpy(nonce, &counter_, sizeof counter_);
    int n = 0;
    EVP_EncryptInit_ex2(enc_, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc_, ct.data(), &n, pt.data(), int(pt.size()));
    EVP_EncryptFinal_ex(enc_, ct.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex2(dec_, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(dec_, out.data(), &n, ct.data(), int(ct.size()));
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    return EVP_DecryptFinal_ex(dec_, out.data() + n, &n) == 1;
  }

 private:
  EVP_CIPHER* alg_;
  EVP_CIPHER_CTX *enc_, *dec_;
  uint64_t counter_ = 0;
};

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Raw seal+open at one size over about 300 ms: bytes per second of wall time, and bytes per
// second of this thread's CPU time (the measure that holds up on a loaded machine).
struct Raw {
  double rate = 0;
  double cpu_rate = 0;
};
Raw RawRate(size_t size) {
  RawAead raw;
  std::vector<uint8_t> pt(size, 7), ct(size), out(size);
  size_t n = 0;
  auto t0 = Steady::now();
  const double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  while (Steady::now() - t0 < std::chrono::milliseconds(300)) {
    for (int i = 0; i < 16; ++i) raw.SealOpen(pt, ct, out);
    n += 16;
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
  return {double(n * size) / secs, double(n * size) / cpu};
}

// The counters every pipelined benchmark reports: wall-time rate against raw, and CPU per byte
// of the whole process (writer and reader together) against raw seal+open's.
void Report(benchmark::State& state, size_t size, const Raw& raw, double secs, double cpu) {
  const double bytes = double(state.iterations()) * double(size);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["ratio_vs_raw_aead"] = (bytes / secs) / raw.rate;
  state.counters["cpu_ratio_vs_raw_aead"] = (bytes / cpu) / raw.cpu_rate;
}

void BM_RawAead(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  RawAead raw;
  std::vector<uint8_t> pt(size, 7), ct(size), out(size);
  for (auto _ : state) {
    if (!raw.SealOpen(pt, ct, out)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

struct Ends {
  tunnel::ConnPtr a, b;
};

Ends MakeEnds() {
  auto pair = net::SocketPair();
  if (!pair.ok()) std::abort();
  auto cipher = *crypto::Cipher::NewChaCha20(kKey);
  return {tunnel::Conn::NewConn(pair->first, cipher), tunnel::Conn::NewConn(pair->second, cipher)};
}

// batch 0: the writer calls WriteFrame per payload; batch n: WriteFrames with n payloads, as a
// relay does when its queue holds several packets.
void ConnPipelined(benchmark::State& state, size_t batch) {
  const size_t size = size_t(state.range(0));
  const Raw raw = RawRate(size);
  Ends e = MakeEnds();
  std::vector<uint8_t> payload(size, 9);
  std::vector<std::span<const uint8_t>> group(std::max<size_t>(batch, 1), payload);
  std::thread writer([&] {
    if (batch == 0) {
      while (!e.a->WriteFrame(payload)) {
      }
    } else {
      while (!e.a->WriteFrames(group).err) {
      }
    }
  });
  auto t0 = Steady::now();
  const double c0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    auto p = e.b->ReadFrame();
    if (!p.ok() || p->size() != size) {
      state.SkipWithError("read failed");
      break;
    }
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
  e.b->Close();
  e.a->Close();
  writer.join();
  Report(state, size, raw, secs, cpu);
}

void BM_ConnPipelined(benchmark::State& state) { ConnPipelined(state, 0); }
void BM_ConnPipelinedBatched(benchmark::State& state) { ConnPipelined(state, 16); }

// The floor of the frame format on this machine: the same pipeline written straight on the
// system calls and EVP, with no Conn, no locks and no error handling: the writer seals into one
// buffer and sends header and sealed part with one send; the reader makes the format's two
// reads (header, then exactly L bytes into a fresh buffer) and opens in place. Conn's distance
// from this is its own overhead; this one's distance from the raw AEAD is the kernel's.
void BM_FloorPipelined(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const Raw raw = RawRate(size);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  EVP_CIPHER* alg = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(enc, alg, kKey.data(), nullptr, nullptr);
    std::vector<uint8_t> pt(size, 9), frame(4 + size + crypto::kOverhead);
    const uint32_t len = uint32_t(size + crypto::kOverhead);
    frame[0] = uint8_t(len >> 24), frame[1] = uint8_t(len >> 16);
    frame[2] = uint8_t(len >> 8), frame[3] = uint8_t(len);
    uint64_t counter = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      uint8_t* nonce = frame.data() + 4;
      ++counter;
      std::memcpy(nonce, &counter, sizeof counter);
      int n = 0;
      EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
      EVP_EncryptUpdate(enc, nonce + 12, &n, pt.data(), int(size));
      EVP_EncryptFinal_ex(enc, nonce + 12 + n, &n);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, nonce + 12 + size);
      for (size_t off = 0; off < frame.size();) {
        ssize_t w = ::send(sv[0], frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
          EVP_CIPHER_CTX_free(enc);
          return;
        }
        off += size_t(w);
      }
    }
    EVP_CIPHER_CTX_free(enc);
  });
  auto read_full = [&](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(sv[1], p, n, 0);
      if (r <= 0) return false;
      p += r, n -= size_t(r);
    }
    return true;
  };
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(dec, alg, kKey.data(), nullptr, nullptr);
  auto t0 = Steady::now();
  const double c0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    uint8_t hdr[4];
    if (!read_full(hdr, 4)) break;
    size_t len = (size_t(hdr[0]) << 24) | (size_t(hdr[1]) << 16) | (size_t(hdr[2]) << 8) | hdr[3];
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(len);
    if (!read_full(buf.get(), len)) break;
    int n = 0;
    uint8_t* body = buf.get() + 12;
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, buf.get(), nullptr);
    EVP_DecryptUpdate(dec, body, &n, body, int(len - crypto::kOverhead));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, buf.get() + len - 16);
    if (EVP_DecryptFinal_ex(dec, body + n, &n) != 1) {
      state.SkipWithError("open failed");
      break;
    }
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
  stop.store(true);
  ::shutdown(sv[1], SHUT_RDWR);
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(alg);
  Report(state, size, raw, secs, cpu);
}

void BM_ConnSerial(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const Raw raw = RawRate(size);
  Ends e = MakeEnds();
  std::vector<uint8_t> payload(size, 9);
  auto t0 = Steady::now();
  for (auto _ : state) {
    if (e.a->WriteFrame(payload)) {
      state.SkipWithError("write failed");
      break;
    }
    auto p = e.b->ReadFrame();
    if (!p.ok() || p->size() != size) {
      state.SkipWithError("read failed");
      break;
    }
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const double bytes = double(state.iterations()) * double(size);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["ratio_vs_raw_aead"] = (bytes / secs) / raw.rate;
}

void BM_SealPooled(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto a = crypto::ChaCha20Poly1305::New(kKey).value();
  std::vector<uint8_t> pt(size, 1), out(size);
  uint8_t nonce[12] = {}, tag[16];
  for (auto _ : state) {
    a->Seal(nonce, {}, {pt}, out, std::span<uint8_t, 16>(tag));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void BM_SealFreshContext(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto a = crypto::ChaCha20Poly1305::New(kKey).value();
  std::vector<uint8_t> pt(size, 1), out(size);
  uint8_t nonce[12] = {}, tag[16];
  for (auto _ : state) {
    a->SealFreshContext(nonce, pt, out, std::span<uint8_t, 16>(tag));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void BM_CipherEncryptAllocating(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto c = *crypto::Cipher::NewChaCha20(kKey);
  std::vector<uint8_t> pt(size, 1);
  for (auto _ : state) benchmark::DoNotOptimize(c->Encrypt(pt));
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void BM_CipherSealTo(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto c = *crypto::Cipher::NewChaCha20(kKey);
  std::vector<uint8_t> pt(size, 1), out(size + crypto::kOverhead);
  for (auto _ : state) {
    c->SealTo(out, {pt});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void BM_CipherSealOpenInPlace(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto c = *crypto::Cipher::NewChaCha20(kKey);
  std::vector<uint8_t> pt(size, 1), out(size + crypto::kOverhead);
  for (auto _ : state) {
    c->SealTo(out, {pt});
    if (!c->OpenInPlace(out).ok()) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// The I/O floor of the frame format: header and body written and read with no cryptography.
void BM_SocketOnlySerial(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto pair = net::SocketPair();
  std::vector<uint8_t> frame(size + 4, 3), in(size + 4);
  for (auto _ : state) {
    net::WriteAll(*pair->first, {frame.data(), 4});
    net::WriteAll(*pair->first, {frame.data() + 4, size});
    net::ReadFull(*pair->second, {in.data(), 4});
    net::ReadFull(*pair->second, {in.data() + 4, size});
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_SocketOnlySerial)->Arg(1400)->Arg(16384);

// For comparison: the same bytes as one write and one read per frame (what a gathered write
// and a read-ahead reader would cost; the frame format itself asks for two of each).
void BM_SocketOnlyCoalesced(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto pair = net::SocketPair();
  std::vector<uint8_t> frame(size + 4, 3), in(size + 4);
  for (auto _ : state) {
    net::WriteAll(*pair->first, frame);
    net::ReadFull(*pair->second, in);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_SocketOnlyCoalesced)->Arg(1400)->Arg(16384);

BENCHMARK(BM_CipherSealOpenInPlace)->Arg(1400)->Arg(16384);
BENCHMARK(BM_RawAead)->Arg(1400)->Arg(16384);
BENCHMARK(BM_ConnPipelined)->Arg(1400)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ConnPipelinedBatched)->Arg(1400)->Arg(16384)->UseRealTime();
BENCHMARK(BM_FloorPipelined)->Arg(1400)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ConnSerial)->Arg(1400)->Arg(16384);
BENCHMARK(BM_SealPooled)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_SealFreshContext)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_CipherEncryptAllocating)->Arg(1400)->Arg(16384);
BENCHMARK(BM_CipherSealTo)->Arg(1400)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
