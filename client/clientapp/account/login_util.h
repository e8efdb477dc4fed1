// Small pieces the two interactive sign-in modes share.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace nv::clientapp::loginutil {

// base without trailing "/" characters, so paths can be appended.
inline std::string TrimmedURL(const std::string& base) {
  std::string u = base;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// A string value of an object, "" when absent or of another type.
inline std::string Str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace nv::clientapp::loginutil
