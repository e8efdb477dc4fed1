/*
 * Carries one HTTP/1.1 request from an accepted connection to a TLS upstream and streams the
 * answer back. New checks the upstream and loads the trust anchors once; Serve changes no member,
 * completes the head, then the body by its Content-Length, and only then dials. The request is
 * thus held whole in one buffer, while the answer is passed on piece by piece and looked at only
 * for the status line in the log.
 */
#include "testing/nv-testserver/api_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "client/tlsconf/conn.h"
#include "common/net/socket.h"

namespace nv::testserver {
namespace {

// Serve sets this on conn once, at the start, so reading the request, reaching the upstream and
// copying the answer share it: a dial and a TLS set-up of 10 seconds each leave at most 10 for the
// rest. The upstream connection gets its own 30 seconds after TLS.
constexpr auto kExchangeTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 16 << 20;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of the first header named `name` (lower case) in a request head, or nothing.
std::optional<std::string> HeaderValue(const std::string& head, std::string_view name) {
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // request line
  while (std::getline(in, line)) {
    // getline splits at the line feed only, so the carriage return is still there and would end up
    // in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != name) continue;
    size_t v = line.find_first_not_of(" \t", colon + 1);
    // A header that is present but blank gives "", not nullopt; Serve relies on that to refuse an
    // empty Content-Length instead of reading it as no body.
    return v == std::string::npos ? "" : line.substr(v);
  }
  return std::nullopt;
}

// text goes into the JSON string as it is, so callers must pass text without quotes or
// backslashes.
void Answer(net::StreamConn& c, int status, std::string_view reason, const std::string& text) {
  std::string body = fmt::format("{{\"error\":\"{}\"}}", text);
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)net::WriteAll(c, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
}

// Reads until the head's blank line; the rest read so far stays in buf after the head.
Result<size_t> ReadHead(net::StreamConn& c, std::string& buf) {
  for (;;) {
    if (size_t end = buf.find("\r\n\r\n"); end != std::string::npos) return end + 4;
    // Checked before a read, so a short prefix can grow to 65536 + 4096 = 69632 bytes, and a head
    // completed by that last read still passes.
    if (buf.size() > kMaxHead) return Error::New("request head too large");
    uint8_t tmp[4096];
    auto r = c.Read(tmp);
    buf.append(reinterpret_cast<char*>(tmp), r.n);
    if (r.n == 0 && r.err) return r.err;
  }
}

}  // namespace

Result<std::shared_ptr<const ApiRelay>> ApiRelay::New(const std::string& upstream,
                                                      const std::string& caFile) {
  std::string_view u = upstream;
  if (!u.starts_with("https://")) return Error::New("want https://host:port");
  u.remove_prefix(8);
  while (u.ends_with('/')) u.remove_suffix(1);
  auto hp = net::SplitHostPort(u);
  if (!hp.ok()) return hp.error();
  std::shared_ptr<ApiRelay> r(new ApiRelay());
  r->host_ = hp->first;
  // For "host:8443/" after the scheme, hostPort_ is "host:8443", which is dialled, and host_ is
  // "host", which the certificate is checked against.
  r->hostPort_ = std::string(u);
  if (!caFile.empty()) {
    std::ifstream in(caFile, std::ios::binary);
    std::stringstream ss;
    // Streaming an empty file sets the fail bit too, so an empty caFile is refused here.
    if (!(in && ss << in.rdbuf())) return Errorf("read {}: cannot read", caFile);
    r->caPEM_ = ss.str();
  }
  return std::shared_ptr<const ApiRelay>(r);
}

void ApiRelay::Serve(net::StreamConn& conn, std::string buf,
                     const std::function<void(const std::string&)>& log) const {
  // log may be an empty function, and calling that would throw.
  auto say = [&](const std::string& s) {
    if (log) log(s);
  };
  (void)conn.SetDeadline(std::chrono::system_clock::now() + kExchangeTimeout);
  auto headEnd = ReadHead(conn, buf);
  if (!headEnd.ok()) return say("api relay: read request: " + headEnd.error().Message());
  std::string head = buf.substr(0, *headEnd);
  std::string requestLine = head.substr(0, head.find("\r\n"));
  // The body is measured by Content-Length alone, so a request with a Transfer-Encoding header is
  // refused whatever its value.
  if (HeaderValue(head, "transfer-encoding")) {
    say("api relay: " + requestLine + ": chunked request refused");
    return Answer(conn, 411, "Length Required", "api relay: send a Content-Length");
  }
  size_t length = 0;
  if (auto cl = HeaderValue(head, "content-length")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
    // The empty check is needed because strtoull turns "" into 0 with end at the terminator. A
    // number too large for the type comes back as the largest value, which kMaxBody then refuses.
    if (cl->empty() || *end != '\0' || n > kMaxBody) {
      return Answer(conn, 400, "Bad Request", "api relay: bad Content-Length");
    }
    length = static_cast<size_t>(n);
  }
  while (buf.size() < *headEnd + length) {
    uint8_t tmp[16384];
    auto r = conn.Read(tmp);
    buf.append(reinterpret_cast<char*>(tmp), r.n);
    if (r.n == 0 && r.err) return say("api relay: read body: " + r.err.Message());
  }
  // Drops what follows the one request: with a head of 100 bytes, a length of 20 and 150 bytes
  // read, 120 remain.
  buf.resize(*headEnd + length);
  // One exchange per connection: the service must end its answer with the connection.
  if (Lower(HeaderValue(head, "connection").value_or("")) != "close") {
    // headEnd lies behind the blank line, so two bytes earlier is just before it: in a head of 100
    // bytes the new header goes in at 98. headEnd no longer fits buf afterwards.
    buf.insert(*headEnd - 2, "Connection: close\r\n");
  }

  auto raw = net::DialTCPTimeout(hostPort_, kDialTimeout);
  if (!raw.ok()) {
    say("api relay: " + requestLine + ": dial upstream: " + raw.error().Message());
    return Answer(conn, 502, "Bad Gateway", "api relay: upstream unreachable");
  }
  tlsconf::Settings ts = tlsconf::Client(false);
  ts.server_name = host_;
  ts.root_cas_pem = caPEM_;
  auto up = tlsconf::ClientTLS(*raw, ts, std::chrono::system_clock::now() + kDialTimeout);
  if (!up.ok()) {
    say("api relay: " + requestLine + ": upstream TLS: " + up.error().Message());
    return Answer(conn, 502, "Bad Gateway", "api relay: upstream TLS failed");
  }
  // Closes the upstream on each return below. It refers into up, so it must be declared after it
  // to be destroyed first.
  struct Closer {
    net::StreamConn& c;
    ~Closer() { c.Close(); }
  } closer{**up};
  (void)(*up)->SetDeadline(std::chrono::system_clock::now() + kExchangeTimeout);
  if (auto w = net::WriteAll(**up, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
      w.err) {
    say("api relay: " + requestLine + ": write upstream: " + w.err.Message());
    return Answer(conn, 502, "Bad Gateway", "api relay: upstream write failed");
  }
  std::string status;
  for (;;) {
    uint8_t tmp[16384];
    auto r = (*up)->Read(tmp);
    if (status.empty() && r.n > 0) {
      std::string_view s(reinterpret_cast<char*>(tmp), r.n);
      // Without a line end in the first piece, find gives npos and the whole piece is logged as
      // the status.
      status = std::string(s.substr(0, std::min(s.find("\r\n"), s.size())));
    }
    // Written before r.err is looked at, since a read may return its last bytes together with the
    // error.
    if (r.n > 0 && net::WriteAll(conn, {tmp, r.n}).err) break;
    if (r.err) break;
  }
  say("api relay: " + requestLine + ": " + (status.empty() ? "no answer" : status));
}

}  // namespace nv::testserver
