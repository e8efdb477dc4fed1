// Test helpers for the probe package: a plain HTTP/1.1 server on 127.0.0.1 with scripted answers
// that records every request, and a capture of the process log. Header-only, for tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/net/socket.h"
#include "common/net/test_accept_loop.h"

namespace nv::probe::testutil {

// Handles one request per connection: Serve reads it, records it, asks the handler for a reply and
// closes. The recorded list is shared with the test's thread under mu_.
class FakeHTTP {
 public:
  struct Request {
    std::string method, target, contentType, body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // read the request, never answer (until the server goes)
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeHTTP(Handler h) : handler_(std::move(h)) {}

  int Port() const { return loop_.Port(); }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // Returns a copy, as a connection may append to the list at any time.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  static std::string Lower(std::string s) {
    // The unsigned char matters: tolower on a negative char is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  void Serve(net::StreamConn& c) {
    std::string data;
    uint8_t buf[4096];
    size_t headEnd;
    // A read may stop anywhere, so data grows until the blank line shows up; it may by then hold
    // the start of the body too.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      auto r = c.Read(buf);
      if (r.n == 0 && r.err) return;
      data.append(reinterpret_cast<char*>(buf), r.n);
    }
    Request req;
    std::string head = data.substr(0, headEnd);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    std::string lower = Lower(head);
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; strtoul skips the space after it.
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    if (size_t at = lower.find("\r\ncontent-type:"); at != std::string::npos) {
      size_t end = head.find("\r\n", at + 2);
      // 15 is the length of "\r\ncontent-type:". Lowering keeps positions, so the offset found in
      // lower cuts the value from head with its case intact.
      req.contentType = head.substr(at + 15, end - at - 15);
      req.contentType.erase(0, req.contentType.find_first_not_of(' '));
    }
    std::string body = data.substr(headEnd + 4);
    while (body.size() < length) {
      auto r = c.Read(buf);
      if (r.n == 0 && r.err) return;
      body.append(reinterpret_cast<char*>(buf), r.n);
    }
    req.body = body;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before the reply goes out, so a client that has its answer, or timed out on a
      // hanging one, finds its request listed.
      requests_.push_back(req);
    }
    Reply rep = handler_(req);
    if (rep.hang) {
      // Holds the connection open until reading fails, for instance when the client gives up.
      while (!c.Read(buf).err) {
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) +
                      " X\r\nContent-Length: " + std::to_string(rep.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + rep.body;
    (void)c.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    c.Close();
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<Request> requests_;
  // Its callback uses the members above, so it must be built after them and destroyed before them.
  net::TestAcceptLoop loop_{[this](net::StreamConnPtr c) { Serve(*c); }};  // last
};

// Collects the log lines written while it lives (message text, without the date prefix).
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      std::string s(line);
      // The newline is cut so that tests can compare whole messages.
      if (!s.empty() && s.back() == '\n') s.pop_back();
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      lines_.push_back(s.size() >= 20 ? s.substr(20) : s);
    });
  }
  // The sink points at this object, so it must be removed before the object goes.
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Counts lines that begin with prefix; a match further in does not count.
  size_t Count(const std::string& prefix) {
    auto ls = Lines();
    return std::count_if(ls.begin(), ls.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A loopback address with nothing listening: a port bound and closed again.
inline std::string RefusedAddr() {
  // Port 0 lets the system pick a free port, which is read before the listener closes.
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  int port = (*l)->Port();
  (*l)->Close();
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace nv::probe::testutil
