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

Error CheckField(std::string_view field, HeadFields& st) {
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

// Lines of the head as they come in. A line is taken only once it is complete, or at the end of
// input, where a last line cut off is still returned so the parse decides about it.
std::optional<std::string> HeadParser::line() {
  size_t nl = buf_.find('\n', pos_);
  if (nl != std::string::npos) {
    std::string l = buf_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  }
  if (!ended_ || pos_ == buf_.size()) return std::nullopt;
  std::string l = buf_.substr(pos_);
  pos_ = buf_.size();
  return l;
}

// Whether the next line starts with a space or a tab; nothing while that is not known yet.
std::optional<bool> HeadParser::continues() const {
  if (pos_ == buf_.size()) return ended_ ? std::optional<bool>(false) : std::nullopt;
  return buf_[pos_] == ' ' || buf_[pos_] == '\t';
}

void HeadParser::fail(Error e) {
  if (left_ == 0) {
    head_.outcome = HeadOutcome::kTooLarge;
  } else if (total_ == 0 && ended_ && endErr_.Is(ErrEOF)) {
    head_.outcome = HeadOutcome::kClosedEarly;
  } else {
    head_.outcome = HeadOutcome::kMalformed;
  }
  head_.err = endErr_ && !endErr_.Is(ErrEOF) ? endErr_ : e;
  stage_ = Stage::kDone;
}

// As far as the bytes there allow. The order of checks is the one of a reader that reads line by
// line: a line is judged as soon as it is complete, a field only once the next line shows it is
// not folded.
void HeadParser::advance() {
  for (;;) {
    switch (stage_) {
      case Stage::kRequestLine: {
        auto l = line();
        if (!l) return ended_ ? fail(ErrEOF) : void();
        auto rl = ParseRequestLine(*l);
        if (!rl) return fail(rl.error());
        head_.line = std::move(*rl);
        stage_ = Stage::kFirstField;
        break;
      }
      case Stage::kFirstField: {
        auto c = continues();
        if (!c) return;
        if (*c) return fail(Error::New("malformed MIME header initial line"));
        stage_ = Stage::kField;
        break;
      }
      case Stage::kField: {
        auto l = line();
        if (!l) return ended_ ? fail(ErrUnexpectedEOF) : void();
        if (l->empty()) {
          head_.outcome = HeadOutcome::kOK;
          head_.rest = buf_.substr(pos_);
          stage_ = Stage::kDone;
          return;
        }
        field_ = std::move(*l);
        stage_ = Stage::kFolding;
        break;
      }
      case Stage::kFolding: {
        auto c = continues();
        if (!c) return;
        if (*c) {
          auto more = line();
          if (!more) return ended_ ? fail(ErrUnexpectedEOF) : void();
          field_ += ' ';
          field_ += TrimSpaceTab(*more);
          break;
        }
        if (Error e = CheckField(field_, fields_)) return fail(e);
        stage_ = Stage::kField;
        break;
      }
      case Stage::kDone:
        return;
    }
  }
}

bool HeadParser::Feed(std::span<const uint8_t> in) {
  if (stage_ == Stage::kDone) return true;
  size_t n = std::min(in.size(), left_);
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(in.data()), n);
  left_ -= n;
  total_ += n;
  advance();
  // The limit is used up with the head still open: nothing more will be read.
  if (stage_ != Stage::kDone && left_ == 0) End(ErrEOF);
  return stage_ == Stage::kDone;
}

void HeadParser::End(Error why) {
  if (stage_ == Stage::kDone) return;
  ended_ = true;
  endErr_ = why ? why : ErrEOF;
  advance();
}

RequestHead ReadRequestHead(net::StreamConn& c) {
  HeadParser p;
  std::string buf;
  while (!p.Done()) {
    buf.resize(p.Want());
    auto r = c.Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    if (r.n > 0) {
      p.Feed({reinterpret_cast<const uint8_t*>(buf.data()), r.n});
    } else {
      p.End(r.err ? r.err : ErrEOF);
    }
  }
  return p.Take();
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
