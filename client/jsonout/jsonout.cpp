/*
 * Builds compact JSON text by appending to one string. Each value or key first passes through
 * BeforeValue, which decides from the stack of open containers and the after-key flag whether a
 * comma is due. Nesting is not checked: the caller must pair each begin with its end and follow
 * each key with one value.
 */
#include "client/jsonout/jsonout.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace nv::jsonout {
namespace {

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      // Moves on by a single byte, so decoding resumes right after the bad one and valid text
      // behind it is kept.
      i++;
      continue;
    }
    if (n > 1) {
      // JSON allows these two raw, but older JavaScript treats them as line ends inside a string
      // literal.
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<uint8_t>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(v);
  // Zero is listed apart because it lies below 1e-6 and would otherwise come out as "0e+00".
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  if (!plain) {
    // "1e-07" -> "1e-7": a one-digit exponent loses its leading zero.
    size_t e = t.find('e');
    // For "1e-07" e is 1 and the size 5, so "1e-" and "7" are written. "1e-10" and "1e+21" stay
    // unchanged.
    if (e != std::string_view::npos && t.size() == e + 4 && t[e + 2] == '0') {
      out.append(t.substr(0, e + 2));
      out.push_back(t[e + 3]);
      return;
    }
  }
  out.append(t);
}

JsonOut& JsonOut::Open(char c) {
  // Must run before the push, so that the comma and the cleared flag belong to the parent
  // container.
  BeforeValue();
  out_.push_back(c);
  first_.push_back(true);
  return *this;
}

JsonOut& JsonOut::Close(char c) {
  out_.push_back(c);
  if (!first_.empty()) first_.pop_back();
  return *this;
}

void JsonOut::BeforeValue() {
  // A value right after its key takes no comma; the key has already dealt with it. In
  // {"a":1,"b":2} only the key "b" writes one.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonOut& JsonOut::Key(std::string_view k) {
  BeforeValue();
  AppendJSONString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonOut& JsonOut::String(std::string_view s) {
  BeforeValue();
  AppendJSONString(out_, s);
  return *this;
}

JsonOut& JsonOut::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonOut& JsonOut::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonOut& JsonOut::Double(double v) {
  BeforeValue();
  AppendJSONDouble(out_, v);
  return *this;
}

JsonOut& JsonOut::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonOut& JsonOut::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

}  // namespace nv::jsonout
