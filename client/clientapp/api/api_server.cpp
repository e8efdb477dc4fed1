/*
 * Serves HTTP/1.1 over accepted TCP connections: Serve hands each one to Admit, which gives it a
 * slot and a detached task, and ServeConn then loops over parse, checks, handler and answer until
 * the connection ends. The slot table, the idle order and the count of running tasks are shared
 * under mu_; the routes are read without a lock, so they must be complete before Serve. A full
 * table makes room by dropping the connection idle longest. Close shuts the listener and the
 * connections and waits until the last task has counted itself out.
 */
#include "client/clientapp/api/api_server.h"

#include <time.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/rt/thread_name.h"

namespace nv::clientapp {
namespace http = boost::beast::http;

namespace {

// Beast's synchronous read stream over a StreamConn. After ExpectHead(d), the first bytes that
// arrive leave d for the rest of the head.
class ConnStream {
 public:
  explicit ConnStream(net::StreamConn& c) : c_(c) {}
  void ExpectHead(std::optional<Duration> d) { headTimeout_ = d; }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    boost::asio::mutable_buffer b = *it;
    net::IoResult r = c_.Read({static_cast<uint8_t*>(b.data()), b.size()});
    if (r.n > 0 && headTimeout_) {
      // The switch happens once, on the first bytes, so later bytes do not push the deadline out.
      // With the default limits a head that starts 50 s into the 120 s wait must be complete by 60
      // s.
      c_.SetReadDeadline(std::chrono::system_clock::now() + *headTimeout_);
      headTimeout_.reset();
    }
    ec = {};
    // An error that comes along with bytes is held back: the bytes count first, and ec is set only
    // when a read brings none.
    if (r.n == 0 && r.err) {
      if (r.err.IsKind(ErrKind::kEof)) {
        ec = boost::asio::error::eof;
      } else if (r.err.IsKind(ErrKind::kTimeout)) {
        ec = boost::asio::error::timed_out;
      } else {
        ec = boost::asio::error::connection_aborted;
      }
    }
    return r.n;
  }
  // Beast's stream concept asks for this throwing form too; ServeConn reads through the error_code
  // form.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  net::StreamConn& c_;
  std::optional<Duration> headTimeout_;
};

const char* StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return code < 500 ? "Bad Request" : "Internal Server Error";
  }
}

APIResponse PlainError(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

std::string HTTPDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string Serialize(const APIResponse& r, bool head, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + StatusText(r.status) + "\r\n";
  out += "Content-Type: " + r.contentType + "\r\n";
  if (r.contentType.rfind("text/plain", 0) == 0) out += "X-Content-Type-Options: nosniff\r\n";
  out += "Date: " + HTTPDate() + "\r\n";
  // The length is that of the full body even for HEAD, where the body itself is left out, so a
  // client learns the size a GET would give.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus as space only in queries. False on a malformed escape.
bool Unescape(std::string_view s, bool query, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Both digits must lie inside s: in "%4" i + 2 is 2, equal to the size, so it fails; "%41"
      // passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return false;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out->push_back(' ');
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

// Splits a request target into path and query. Accepts origin form and absolute form.
bool SplitTarget(std::string_view target, std::string* path, std::string* query) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') return false;
  }
  if (target.empty() || target[0] != '/') return false;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return Unescape(rawPath, false, path);
}

// A Host header that only a program on this machine would send.
bool LocalHost(std::string_view host) {
  if (host.empty()) return false;
  std::string h(host);
  // Takes the port off: "localhost:1" leaves "localhost". When the split fails, text in brackets
  // such as "[::1]" only loses them, and other text is checked as it is.
  auto hp = net::SplitHostPort(h);
  if (hp.ok())
    h = hp->first;
  else if (h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || net::IsIPLiteral(h);
}

bool IsLoopbackAddr(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return false;
  return hp->first == "::1" || hp->first.rfind("127.", 0) == 0;
}

}  // namespace

std::string APIRequest::QueryValue(std::string_view name) const {
  // For "a=1;b&a=%zz&a=2" and the name a, the first pair is dropped for its ';', the second for
  // its bad escape, and the answer is "2". A key without '=' yields an empty value, the same as an
  // absent one.
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Pairs holding ';' are dropped, as current URL readers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, &key)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &value)) continue;
    return value;
  }
  return "";
}

APIServer::APIServer(std::unique_ptr<net::TcpListener> ln, APIServerLimits limits)
    : ln_(std::move(ln)), limits_(limits), addr_(ln_->LocalAddr()) {
  loopback_ = IsLoopbackAddr(addr_.address);
  std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
}

APIServer::~APIServer() { Close(); }

void APIServer::Handle(std::string path, APIHandler h) { routes_[std::move(path)] = std::move(h); }

Error APIServer::Serve() {
  // Failed accepts (out of descriptors and the like) pass; they are retried quietly.
  net::AcceptLoop(
      *ln_, ctx_, [this](std::shared_ptr<net::FdConn> c) { Admit(std::move(c)); }, nullptr);
  return ErrClosed;
}

void APIServer::Admit(std::shared_ptr<net::FdConn> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || (static_cast<int>(conns_.size()) >= limits_.maxConns && !EvictOldestIdle())) {
    conn->Close();
    return;
  }
  uint64_t id = nextID_++;
  conns_[id] = Slot{conn, ++idleSeq_};  // idle until its first request is read
  // Counted under mu_ before the task exists, so Close cannot miss one that is about to start.
  // running_ can exceed conns_.size(), as an evicted connection leaves the table before its task
  // ends.
  running_++;
  std::thread([this, conn, id] {
    rt::NameThisThread("nv-api-conn");
    ServeConn(id, conn);
    conn->Close();
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(id);
    // Notified while mu_ is held: Close cannot return, and the server cannot be destroyed, before
    // this call is done with idle_.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

bool APIServer::EvictOldestIdle() {
  auto oldest = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    // Zero marks a running handler and is passed over; among sequences 0, 5 and 3 the slot with 3
    // is chosen.
    if (it->second.idleSeq != 0 &&
        (oldest == conns_.end() || it->second.idleSeq < oldest->second.idleSeq)) {
      oldest = it;
    }
  }
  if (oldest == conns_.end()) return false;
  // Its task sees the closed connection and ends; the slot is free from now on.
  oldest->second.conn->Close();
  conns_.erase(oldest);
  return true;
}

int APIServer::IdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& [id, slot] : conns_) n += slot.idleSeq != 0;
  return n;
}

void APIServer::SetIdle(uint64_t id, bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(id);
  // Each return to idle takes a fresh, higher number, so the smallest one is the longest wait. An
  // evicted connection is no longer in the map and is left alone.
  if (it != conns_.end()) it->second.idleSeq = idle ? ++idleSeq_ : 0;
}

void APIServer::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!closed_) {
    closed_ = true;
    cancel_();
    ln_->Close();
    for (auto& [id, slot] : conns_) slot.conn->Close();
  }
  // Outside the if, so a second caller waits as well. The wait gives up mu_ for the ending tasks;
  // a handler that called Close would wait for its own task forever.
  idle_.wait(lock, [this] { return running_ == 0; });
}

APIResponse APIServer::Dispatch(const APIRequest& req) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return PlainError(404, "404 page not found");
  return it->second(req);
}

void APIServer::ServeConn(uint64_t id, std::shared_ptr<net::FdConn> conn) {
  ConnStream stream(*conn);
  boost::beast::flat_buffer buf;
  auto send = [&](const APIResponse& r, bool head, bool close) {
    conn->SetWriteDeadline(std::chrono::system_clock::now() + limits_.idleTimeout);
    std::string out = Serialize(r, head, close);
    // A caller that went away is not an error worth reporting.
    (void)net::WriteAll(*conn, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  };
  for (bool first = true;; first = false) {
    if (!first) SetIdle(id, true);
    auto now = std::chrono::system_clock::now();
    // Leftover bytes in buf already begin the next head, so the head limit applies at once; with
    // an empty buf the long idle wait applies until the first bytes come.
    if (first || buf.size() > 0) {
      conn->SetReadDeadline(now + limits_.headerTimeout);
    } else {
      conn->SetReadDeadline(now + limits_.idleTimeout);
      stream.ExpectHead(limits_.headerTimeout);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits_.maxHeaderBytes));
    parser.body_limit(limits_.maxBodyBytes);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (!ec) {
      stream.ExpectHead(std::nullopt);  // the head is complete: the rest has idleTimeout
      conn->SetReadDeadline(std::chrono::system_clock::now() + limits_.idleTimeout);
      http::read(stream, buf, parser, ec);
    }
    if (ec == http::error::header_limit) {
      return send(PlainError(431, "431 Request Header Fields Too Large"), false, true);
    }
    // May come straight from read_header: a Content-Length above the limit is refused without
    // waiting for the body.
    if (ec == http::error::body_limit) {
      return send(PlainError(413, "413 Request Entity Too Large"), false, true);
    }
    // The caller left or ran out of time, or the server closed the connection; it ends without an
    // answer.
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::timed_out || ec == boost::asio::error::connection_aborted) {
      return;
    }
    if (ec) return send(PlainError(400, "400 Bad Request"), false, true);

    const auto& msg = parser.get();
    APIRequest req;
    req.method = std::string(msg.method_string());
    bool head = msg.method() == http::verb::head;
    bool keep = msg.keep_alive();
    auto host = msg.find(http::field::host);
    // HTTP/1.0 may leave Host out; such a request also passes the local-host test below, which
    // needs a header to judge.
    if (msg.version() >= 11 && host == msg.end()) {
      return send(PlainError(400, "400 Bad Request: missing required Host header"), head, true);
    }
    if (!SplitTarget(msg.target(), &req.path, &req.query)) {
      return send(PlainError(400, "400 Bad Request"), head, true);
    }
    bool fromBrowser = msg.find(http::field::origin) != msg.end() ||
                       msg.find("Sec-Fetch-Site") != msg.end() ||
                       msg.find("Sec-Fetch-Mode") != msg.end();
    if (fromBrowser || (loopback_ && host != msg.end() && !LocalHost(host->value()))) {
      return send(PlainError(403, "403 Forbidden"), head, true);
    }

    // From here the connection cannot be evicted. The refusals above leave it idle, since each of
    // them ends the connection anyway.
    SetIdle(id, false);
    // Watch the connection while the handler runs: the caller hanging up ends the request's
    // context. Bytes of a pipelined next request are kept for the next parse.
    auto [ctx, cancel] = rt::WithCancel(ctx_);
    req.ctx = ctx;
    // The handler may run longer than any read limit; without this the watcher would stop at the
    // old deadline and no longer notice a hang-up.
    conn->SetReadDeadline(kNoDeadline);
    std::vector<uint8_t> early(512);
    net::IoResult seen;
    std::thread watcher([&] {
      seen = conn->Read(early);
      if (seen.err && !seen.err.IsKind(ErrKind::kTimeout)) cancel();
    });
    APIResponse resp = Dispatch(req);
    conn->SetReadDeadline(Time(std::chrono::nanoseconds(1)));  // wakes the watcher
    // seen and early belong to the watcher until the join; only then may they be read and buf
    // extended.
    watcher.join();
    cancel();
    if (seen.n > 0) {
      // Goes behind whatever the parser left in buf, so bytes stay in the order they arrived.
      auto dst = buf.prepare(seen.n);
      std::memcpy(dst.data(), early.data(), seen.n);
      buf.commit(seen.n);
    }
    // A caller that only half-closed still gets its answer; then the connection ends.
    bool gone = seen.err && !seen.err.IsKind(ErrKind::kTimeout);
    send(resp, head, gone || !keep);
    if (gone || !keep) return;
  }
}

}  // namespace nv::clientapp
