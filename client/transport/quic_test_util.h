// Helpers of the QUIC transport's tests: a test PKI, an echoing QUIC server, byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/tlsconf/certgen.h"
#include "client/transport/quic_server.h"
#include "common/net/stream_conn.h"

namespace nv::transport::quictest {

using quic::Server;

// The span borrows from s, so s must outlive it; a temporary string lasts only to the end of the
// full expression.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string ReadN(net::StreamConn& c, size_t n) {
  std::string out(n, '\0');
  auto r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
  // A failed read is reported without stopping the test, because the ASSERT macros need a void
  // function. The result is then cut to the bytes that did arrive, so callers may get a shorter
  // string than n.
  EXPECT_FALSE(r.err) << r.err.Message();
  out.resize(r.n);
  return out;
}

// A throwaway CA, a leaf it issues for the given hosts, and that leaf parsed into the form a
// server config takes. A client that should accept the server needs ca as its root.
struct PKI {
  tlsconf::PemPair ca, leaf;
  tlsconf::Certificate cert;
  explicit PKI(std::vector<std::string> hosts) {
    ca = *tlsconf::NewTestCA("quic test CA");
    leaf = *tlsconf::IssueTestCert(ca, {"quic test", hosts});
    cert = *tlsconf::X509KeyPair(leaf.cert_pem, leaf.key_pem);
  }
};

// A QUIC server whose every stream echoes what it reads.
struct EchoServer {
  std::unique_ptr<Server> srv;
  std::string port;
  explicit EchoServer(const tlsconf::Certificate& cert, bool early = true, bool echo = true,
                      uint64_t silent_after_bytes = 0) {
    quic::ServerConfig cfg;
    cfg.tls.certificate = cert;
    cfg.tls.accept_early_data = early;
    cfg.silent_after_bytes = silent_after_bytes;
    auto s = Server::Listen("127.0.0.1:0", cfg);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    srv = std::move(*s);
    port = srv->Addr().address.substr(srv->Addr().address.rfind(':') + 1);
    acceptor = std::thread([this, echo] {
      for (;;) {
        auto c = srv->Accept();
        if (!c.ok()) return;
        if (!echo) {
          // Kept open but never read, for tests that need a peer that does not answer.
          held.push_back(*c);
          continue;
        }
        threads.emplace_back([c = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = c->Read(buf);
            if (r.n && net::WriteAll(*c, {buf, r.n}).err) break;
            if (r.err) break;
          }
          c->Close();
        });
      }
    });
  }
  ~EchoServer() {
    // Closing the server makes Accept fail, which ends the acceptor. It must be joined before held
    // and threads are walked, since it is the thread that appends to both.
    srv->Close();
    acceptor.join();
    for (auto& c : held) c->Close();
    srv.reset();  // ends every connection, which ends the echo threads' reads
    for (auto& t : threads) t.join();
  }
  std::thread acceptor;
  std::vector<std::thread> threads;
  std::vector<net::StreamConnPtr> held;
};

inline void Echo(net::StreamConn& c, const std::string& msg) {
  ASSERT_FALSE(net::WriteAll(c, Bytes(msg)).err);
  EXPECT_EQ(ReadN(c, msg.size()), msg);
}

}  // namespace nv::transport::quictest
