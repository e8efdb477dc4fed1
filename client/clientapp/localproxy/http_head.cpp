#include "client/clientapp/localproxy/http_head.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/net/socket.h"

namespace nv::proxy {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Control characters, space and DEL; bytes from 0x80 up pass.
bool IsCtlOrSpace(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 32 || u == 127;
}

bool ValidProto(std::string_view p) {
  return p.size() == 8 && p.substr(0, 5) == "HTTP/" && IsDigit(p[5]) && p[6] == '.' &&
         IsDigit(p[7]);
}

// "scheme:" per RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool HasScheme(std::string_view t) {
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(t[0])) return false;
  return std::all_of(t.begin() + 1, t.begin() + colon, [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Lines of the head from the socket, never more than kMaxHeadBytes read in total. A last line
// cut off by the end of input is still returned, so the caller's parse decides about it.
class HeadReader {
 public:
  explicit HeadReader(net::StreamConn& c) : c_(c) {}

  std::optional<std::string> Line() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!Fill()) {
        if (pos_ == buf_.size()) return std::nullopt;
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return line;
      }
    }
  }

  // The next byte without taking it; nothing at the end of input.
  std::optional<char> Peek() {
    if (pos_ == buf_.size() && !Fill()) return std::nullopt;
    return buf_[pos_];
  }

  bool LimitUsedUp() const { return left_ == 0; }
  bool NothingReceived() const { return total_ == 0; }
  bool CleanEOF() const { return err_.Is(ErrEOF); }
  const Error& ReadError() const { return err_; }
  std::string Rest() const { return buf_.substr(pos_); }

 private:
  // One more read from the socket; false at the end of input, the limit or a read error.
  bool Fill() {
    if (err_) return false;
    if (left_ == 0) {
      err_ = ErrEOF;
      return false;
    }
    if (pos_ > 0) {  // keep only what has not been consumed
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t want = std::min(kHeadReadSize, left_);
    size_t old = buf_.size();
    buf_.resize(old + want);
    auto r = c_.Read({reinterpret_cast<uint8_t*>(buf_.data()) + old, want});
    buf_.resize(old + r.n);
    left_ -= r.n;
    total_ += r.n;
    if (r.n > 0) return true;
    err_ = r.err ? r.err : ErrEOF;
    return false;
  }

  net::StreamConn& c_;
  std::string buf_;
  size_t pos_ = 0;
  size_t left_ = kMaxHeadBytes;
  size_t total_ = 0;
  Error err_;
};

// Header fields that change how the bytes after the head would be read.
struct FieldState {
  int hosts = 0;
  std::optional<std::string> contentLength;
};

Error CheckField(std::string_view field, FieldState& st) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
    return Error::New("malformed MIME header line");
  }
  std::string_view name = field.substr(0, colon);
  std::string_view value = TrimSpaceTab(field.substr(colon + 1));
  if (EqualFold(name, "Host") && ++st.hosts > 1) return Error::New("too many Host headers");
  if (EqualFold(name, "Content-Length")) {
    if (!AllDigits(value)) return Error::New("bad Content-Length");
    if (st.contentLength && *st.contentLength != value) {
      return Error::New("message cannot contain multiple Content-Length headers");
    }
    st.contentLength = std::string(value);
  }
  if (EqualFold(name, "Transfer-Encoding") && !EqualFold(value, "chunked")) {
    return Error::New("unsupported transfer encoding");
  }
  return {};
}

// The header lines up to the empty line; folded continuation lines join the field before them.
Error ReadFields(HeadReader& r) {
  FieldState st;
  if (auto c = r.Peek(); c && (*c == ' ' || *c == '\t')) {
    return Error::New("malformed MIME header initial line");
  }
  for (;;) {
    auto line = r.Line();
    if (!line) return ErrUnexpectedEOF;
    if (line->empty()) return {};
    std::string field = *line;
    for (auto c = r.Peek(); c && (*c == ' ' || *c == '\t'); c = r.Peek()) {
      auto more = r.Line();
      if (!more) return ErrUnexpectedEOF;
      field += ' ';
      field += TrimSpaceTab(*more);
    }
    if (Error e = CheckField(field, st)) return e;
  }
}

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Characters a URL host may carry as they are: unreserved, sub-delims and bytes from 0x80 up.
// Percent-escapes are not decoded here, so "%" is refused outside an IPv6 zone.
bool ValidRegName(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    return IsUnreserved(c) || static_cast<unsigned char>(c) >= 0x80 ||
           std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

// The inside of "[...]" as an IPv6 address, the zone written "%25zone" (a URL's escaped "%")
// and returned as "%zone".
std::optional<std::string> BracketedIPv6(std::string_view inside) {
  std::string addr(inside);
  std::string zone;
  if (size_t z = inside.find("%25"); z != std::string_view::npos) {
    addr = std::string(inside.substr(0, z));
    std::string_view name = inside.substr(z + 3);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsUnreserved)) return std::nullopt;
    zone = "%" + std::string(name);
  }
  if (addr.find(':') == std::string::npos || addr.find('%') != std::string::npos ||
      !net::IsIPLiteral(addr)) {
    return std::nullopt;
  }
  return addr + zone;
}

bool ValidPort(std::string_view p) {
  if (!AllDigits(p)) return false;
  while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
  if (p.size() > 5) return false;
  int v = std::stoi(std::string(p));
  return v >= 1 && v <= 65535;
}

}  // namespace

Result<RequestLine> ParseRequestLine(std::string_view line) {
  auto malformed = [&] { return Error::New("malformed HTTP request"); };
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return malformed();
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return malformed();
  RequestLine rl{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)),
                 std::string(line.substr(sp2 + 1))};
  if (!IsToken(rl.method)) return Error::New("invalid method");
  if (!ValidProto(rl.proto)) return Error::New("malformed HTTP version");
  if (rl.target.empty() || std::any_of(rl.target.begin(), rl.target.end(), IsCtlOrSpace)) {
    return Error::New("invalid request target");
  }
  if (rl.method != "CONNECT" && rl.target != "*" && rl.target[0] != '/' && !HasScheme(rl.target)) {
    return Error::New("invalid URI for request");
  }
  return rl;
}

RequestHead ReadRequestHead(net::StreamConn& c) {
  HeadReader r(c);
  RequestHead h;
  auto fail = [&](Error e) {
    if (r.LimitUsedUp()) {
      h.outcome = HeadOutcome::kTooLarge;
    } else if (r.NothingReceived() && r.CleanEOF()) {
      h.outcome = HeadOutcome::kClosedEarly;
    } else {
      h.outcome = HeadOutcome::kMalformed;
    }
    h.err = r.ReadError() && !r.CleanEOF() ? r.ReadError() : e;
    return h;
  };
  auto first = r.Line();
  if (!first) return fail(ErrEOF);
  auto line = ParseRequestLine(*first);
  if (!line) return fail(line.error());
  if (Error e = ReadFields(r)) return fail(e);
  h.outcome = HeadOutcome::kOK;
  h.line = std::move(*line);
  h.rest = r.Rest();
  return h;
}

Result<std::string> connectTarget(std::string_view t) {
  if (t.empty() || t.find_first_of("/?#@") != std::string_view::npos) {
    return Error::New("CONNECT requires a host and optional port");
  }
  if (std::any_of(t.begin(), t.end(), IsCtlOrSpace)) {
    return Error::New("invalid character in CONNECT destination");
  }
  std::string hostport(t);
  if (hostport.find(':') == std::string::npos || hostport.back() == ']') hostport += ":443";
  auto hostPortErr = [] { return Error::New("invalid CONNECT host or port"); };
  auto hp = net::SplitHostPort(hostport);
  if (!hp || hp->first.empty() || hp->first.find_first_of("[]") != std::string::npos) {
    return hostPortErr();
  }
  std::string host = hp->first;
  if (hostport[0] == '[') {
    auto ip = BracketedIPv6(host);
    if (!ip) return Error::New("CONNECT brackets require an IPv6 address");
    host = *ip;
  } else if (!ValidRegName(host)) {
    return hostPortErr();
  }
  if (!ValidPort(hp->second)) return Error::New("CONNECT port must be between 1 and 65535");
  return net::JoinHostPort(host, hp->second);
}

}  // namespace nv::proxy
