// The HTTP/1.1 exchange of the sign-in relay over one transport connection.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "client/clientapp/startup/bootstrap.h"
#include "common/gofmt.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(20);
constexpr size_t kReadBuffer = 4096;
// The head of an answer is read into memory; a peer that never ends it must not exhaust it.
constexpr size_t kMaxHead = 1 << 20;

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Rejects control characters except tab. CR and LF are among them, so a value cannot end its line
// and add another header.
bool BadHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// The address becomes the Host header and the URL's authority: anything that could end the
// line or reshape the URL is refused before a byte is sent.
bool BadAuthority(std::string_view a) {
  if (a.empty()) return true;
  for (unsigned char c : a) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
      return true;
  }
  return false;
}

bool BadPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return true;
  for (unsigned char c : p) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Buffered reads from the connection, 4096 bytes at a time.
class Reader {
 public:
  explicit Reader(net::StreamConn& c) : c_(c) {}

  // One line without its CR LF. EOF before any byte gives ErrEOF, part way ErrUnexpectedEOF.
  Result<std::string> Line() {
    std::string line;
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.append(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        // The CR is optional: a bare LF ends a line too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      // Tested only when the buffered bytes hold no LF, so a finished line may pass the limit by
      // less than one read.
      if (line.size() > kMaxHead) return Error::New("header line too long");
      if (Error e = Fill()) {
        if (e.Is(ErrEOF) && !line.empty()) return ErrUnexpectedEOF;
        return e;
      }
    }
  }

  // Exactly n bytes appended to out.
  Error Exact(size_t n, std::string& out) {
    // An EOF in here means a truncated answer, so it becomes ErrUnexpectedEOF. The output grows
    // only with bytes that arrived; a large announced length allocates nothing by itself.
    while (n > 0) {
      if (pos_ == buf_.size()) {
        if (Error e = Fill()) return e.Is(ErrEOF) ? ErrUnexpectedEOF : e;
      }
      size_t take = std::min(n, buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return Error();
  }

  // Everything up to the end of the stream.
  Error Rest(std::string& out) {
    for (;;) {
      out.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      Error e = Fill();
      // Here the end of the stream marks the end of the body, so EOF is success.
      if (e.Is(ErrEOF)) return Error();
      if (e) return e;
    }
  }

 private:
  // Replaces the buffer, so callers must have consumed it completely first.
  Error Fill() {
    uint8_t tmp[kReadBuffer];
    auto r = c_.Read(tmp);
    // Bytes that arrive together with an error are kept and that error is not returned; the
    // callers see a failure only from a read that gives nothing. A read of nothing without an
    // error leaves an empty buffer and they try again.
    if (r.n == 0 && r.err) return r.err;
    buf_.assign(reinterpret_cast<char*>(tmp), r.n);
    pos_ = 0;
    return Error();
  }

  net::StreamConn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

struct Head {
  int status = 0;
  HeaderMap headers;
  bool chunked = false;
  // Empty when there is no Content-Length or when chunked is set; with neither, the body runs to
  // the end of the stream.
  std::optional<size_t> length;
};

Result<Head> ReadHead(Reader& r) {
  auto line = r.Line();
  if (!line.ok()) return line.error();
  std::string_view s = *line;
  // Fixed positions: in "HTTP/1.1 200 OK" the space is at 8 and the code at 9 to 11, so "HTTP/2
  // 200" is refused, while a line ending right after the code passes.
  if (s.substr(0, 5) != "HTTP/" || s.size() < 12 || s[8] != ' ') {
    return Errorf("malformed HTTP response {}", GoQuote(s));
  }
  std::string code(s.substr(9, 3));
  if (!std::isdigit((unsigned char)code[0]) || !std::isdigit((unsigned char)code[1]) ||
      !std::isdigit((unsigned char)code[2]) || (s.size() > 12 && s[12] != ' ')) {
    return Errorf("malformed HTTP status code {}", GoQuote(code));
  }
  Head h;
  h.status = std::atoi(code.c_str());
  size_t total = 0;
  for (;;) {
    auto l = r.Line();
    // The status line has been read, so an EOF here cuts the head short.
    if (!l.ok()) return l.error().Is(ErrEOF) ? ErrUnexpectedEOF : l.error();
    if (l->empty()) break;
    total += l->size();
    if (total > kMaxHead) return Error::New("response header too large");
    size_t colon = l->find(':');
    if (colon == std::string::npos || colon == 0) {
      return Errorf("malformed MIME header line: {}", *l);
    }
    std::string key = CanonicalHeaderKey(std::string_view(*l).substr(0, colon));
    std::string value(TrimSpace(std::string_view(*l).substr(colon + 1)));
    auto [it, fresh] = h.headers.emplace(key, value);
    // Repeated headers are joined: two Content-Length lines of 5 become "5, 5", which the number
    // check below refuses.
    if (!fresh) it->second += ", " + value;  // only the first value is read anyway
  }
  if (auto it = h.headers.find("Transfer-Encoding"); it != h.headers.end()) {
    h.chunked = it->second.find("chunked") != std::string::npos;
  }
  // Chunked coding takes precedence; a Content-Length beside it is not even parsed.
  if (auto it = h.headers.find("Content-Length"); it != h.headers.end() && !h.chunked) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(it->second.c_str(), &end, 10);
    // strtoull would accept leading space and a sign, turning -1 into a huge length, hence the
    // test for a leading digit; errno catches overflow.
    if (it->second.empty() || *end != '\0' || errno != 0 ||
        !std::isdigit((unsigned char)it->second[0])) {
      return Errorf("bad Content-Length {}", GoQuote(it->second));
    }
    h.length = static_cast<size_t>(n);
  }
  return h;
}

Error ReadChunked(Reader& r, std::string& out) {
  for (;;) {
    auto l = r.Line();
    if (!l.ok()) return l.error().Is(ErrEOF) ? ErrUnexpectedEOF : l.error();
    std::string_view sz = *l;
    // Chunk extensions are dropped: "1a;x=1" gives 1a, which is 1*16+10 = 26 bytes.
    if (size_t semi = sz.find(';'); semi != std::string_view::npos) sz = sz.substr(0, semi);
    sz = TrimSpace(sz);
    // Fifteen hex digits stay below 2^60, so the sum below fits a 64-bit size.
    if (sz.empty() || sz.size() > 15) return Error::New("invalid byte in chunk length");
    size_t n = 0;
    for (char c : sz) {
      int d = std::isdigit((unsigned char)c) ? c - '0'
              : (c >= 'a' && c <= 'f')       ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')       ? c - 'A' + 10
                                             : -1;
      if (d < 0) return Error::New("invalid byte in chunk length");
      n = n * 16 + d;
    }
    if (n == 0) {
      // Trailers up to the empty line.
      for (;;) {
        auto t = r.Line();
        // The body is complete by now, so a close between trailer lines is accepted.
        if (!t.ok()) return t.error().Is(ErrEOF) ? Error() : t.error();
        if (t->empty()) return Error();
      }
    }
    if (Error e = r.Exact(n, out)) return e;
    std::string crlf;
    // The CR LF after the data is not part of it; reading it separately also detects a wrong chunk
    // size.
    if (Error e = r.Exact(2, crlf)) return e;
    if (crlf != "\r\n") return Error::New("malformed chunked encoding");
  }
}

}  // namespace

// Lookups in the header map compare exact text, so both reading and sending pass names through
// here: "x-norvane-time" becomes "X-Norvane-Time".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? std::toupper((unsigned char)c) : std::tolower((unsigned char)c);
    upper = c == '-';
  }
  return out;
}

Result<BootstrapAnswer> bootstrapHTTPHeaders(transport::Transport& tr, const std::string& addr,
                                             const std::string& method, const std::string& path,
                                             const HeaderMap& headers,
                                             const std::optional<std::string>& body) {
  auto dialed = tr.Dial(addr);
  if (!dialed.ok()) return Error::Wrap("dial", dialed.error());
  net::StreamConnPtr conn = *dialed;
  // Closes the connection on every return below, errors included.
  struct Closer {
    net::StreamConn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};
  (void)conn->SetDeadline(std::chrono::system_clock::now() + kExchangeTimeout);

  if (BadAuthority(addr) || BadPath(path)) {
    return Errorf("parse \"http://{}{}\": invalid URL", addr, path);
  }
  // Connection: close asks the server to end the stream after one answer, which the
  // read-to-the-end body case depends on.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr +
                    "\r\nUser-Agent: norvane-client\r\nConnection: close\r\n";
  // An empty body still sends Content-Length: 0; only a missing one leaves both headers out.
  if (body) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  for (const auto& [k, v] : headers) {
    std::string key = CanonicalHeaderKey(k);
    bool badKey = key.empty();
    for (unsigned char c : key) badKey = badKey || !IsTokenChar(c);
    if (badKey) return Errorf("net/http: invalid header field name \"{}\"", key);
    if (BadHeaderValue(v)) return Errorf("net/http: invalid header field value for \"{}\"", key);
    req += key + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (body) req += *body;
  auto w = conn->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) return Error::Wrap("write request", w.err);

  Reader r(*conn);
  auto head = ReadHead(r);
  if (!head.ok()) return Error::Wrap("read response", head.error());
  BootstrapAnswer ans;
  ans.status = head->status;
  ans.headers = head->headers;
  Error e;
  // These answers have no body whatever their headers say; reading on could wait for bytes that do
  // not come.
  bool noBody = method == "HEAD" || ans.status == 204 || ans.status == 304 ||
                (ans.status >= 100 && ans.status < 200);
  if (noBody) {
  } else if (head->chunked) {
    e = ReadChunked(r, ans.body);
  } else if (head->length) {
    e = r.Exact(*head->length, ans.body);
  } else {
    e = r.Rest(ans.body);
  }
  if (e) return Error::Wrap("read body", e);
  return ans;
}

}  // namespace nv::clientapp
