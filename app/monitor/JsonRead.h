// Strict readers for the client's loopback API documents: a key is required or optional, and a
// value of another type makes the whole document unreadable, as the standard decoder does.
// nlohmann keeps 64-bit integers exact, which the byte counters need.
#pragma once

#include <QString>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace monitorjson {

struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline const nlohmann::json& required(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw Unreadable(std::string("missing ") + key);
  return *it;
}

// Absent and null are both "none".
inline const nlohmann::json* optional(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

inline QString text(const nlohmann::json& v) {
  if (!v.is_string()) throw Unreadable("not text");
  return QString::fromStdString(v.get<std::string>());
}

inline bool boolean(const nlohmann::json& v) {
  if (!v.is_boolean()) throw Unreadable("not a boolean");
  return v.get<bool>();
}

inline double number(const nlohmann::json& v) {
  if (!v.is_number()) throw Unreadable("not a number");
  return v.get<double>();
}

// A whole number that fits T; a number with a fraction or out of range does not read.
template <class T>
T integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw Unreadable("range");
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) throw Unreadable("range");
    }
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 and 2^64 are exact doubles; the bounds keep the cast defined.
    constexpr double hi = std::is_unsigned_v<T> ? 18446744073709551616.0 : 9223372036854775808.0;
    constexpr double lo = std::is_unsigned_v<T> ? 0.0 : -9223372036854775808.0;
    if (std::trunc(d) != d || d < lo || d >= hi) throw Unreadable("not a whole number");
    return static_cast<T>(d);
  }
  throw Unreadable("not a number");
}

// Parses bytes as JSON; none for text that is not JSON.
inline std::optional<nlohmann::json> parse(const QByteArray& body) {
  nlohmann::json j =
      nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace monitorjson
