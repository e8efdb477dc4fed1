// Test helper: a DNS-over-HTTPS server on 127.0.0.1 with scripted answers. HTTPS through our
// own TLS server side, HTTP/1.1 with one request per connection (the resolver never reuses
// connections). Header-only, for tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tlsconf/conn.h"
#include "common/net/socket.h"
#include "common/net/test_accept_loop.h"

namespace nv::testutil {

// Each accepted connection goes through Serve, which does the TLS handshake, reads one request,
// records it and then sends what the handler returns. Tests read the record back through Requests.
class FakeDoH {
 public:
  struct Request {
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string sni;
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // accept, never answer
    std::string location;  // sent as a Location header when not empty
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeDoH(tlsconf::Certificate cert, Handler handler)
      : handler_(std::move(handler)), settings_(Settings(std::move(cert))) {}

  int Port() const { return loop_.Port(); }
  // Hands out a copy, so a test can inspect it while Serve goes on appending under the same lock.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void Serve(net::StreamConnPtr raw, const tlsconf::ServerSettings& ss) {
    auto tls = tlsconf::ServerTLS(raw, ss, Clock_t::now() + std::chrono::seconds(10));
    if (!tls.ok()) return;
    net::StreamConn& c = **tls;
    std::string head;
    uint8_t buf[1024];
    // The blank line ends the request: a GET has no body, so nothing is read beyond it. A client
    // that leaves earlier, as after a failed certificate check, is not recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = c.Read(buf);
      if (r.n == 0 && r.err) return;
      head.append(reinterpret_cast<char*>(buf), r.n);
    }
    Request req;
    req.sni = tlsconf::StateOf(c)->server_name;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // The target lies between the first and last space: "GET /resolve?name=h.example HTTP/1.1"
    // gives /resolve?name=h.example.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // head contains the closing blank line, so each search finds a line end; the blank line itself
    // has no colon and is skipped.
    for (size_t pos = line_end + 2; pos < head.size();) {
      size_t end = head.find("\r\n", pos);
      std::string h = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = h.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before the handler runs, so a request that is left hanging still counts.
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.hang) {
      c.Read(buf);  // until the test closes us
      return;
    }
    // Content-Length is taken from the body, so a scripted reply is complete even when empty, as
    // for a 503 or a redirect.
    std::string resp = "HTTP/1.1 " + std::to_string(reply.status) +
                       " Scripted\r\nContent-Type: application/dns-json\r\nContent-Length: " +
                       std::to_string(reply.body.size()) +
                       (reply.location.empty() ? "" : "\r\nLocation: " + reply.location) +
                       "\r\nConnection: close\r\n\r\n" +
                       reply.body;
    net::WriteAll(
        c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    c.Close();
  }

  static tlsconf::ServerSettings Settings(tlsconf::Certificate cert) {
    tlsconf::ServerSettings ss;
    ss.certificate = std::move(cert);
    ss.next_protos = {"http/1.1"};
    return ss;
  }

  Handler handler_;
  const tlsconf::ServerSettings settings_;
  std::mutex mu_;
  std::vector<Request> requests_;
  // Being last, it is built after and destroyed before the handler, settings, mutex and list that
  // Serve uses.
  net::TestAcceptLoop loop_{[this](net::StreamConnPtr c) { Serve(c, settings_); }};  // last
};

}  // namespace nv::testutil
