// A compact JSON writer with the output rules the application's readers rely on: no spaces,
// keys in the order written, strings HTML-safe (<, > and & as \u003c, \u003e, \u0026; U+2028
// and U+2029 escaped; invalid UTF-8 as U+FFFD) and doubles in their shortest round-trip form,
// plain decimal from 1e-6 up to 1e21 and exponent form outside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nv::jsonout {

class JsonOut {
 public:
  JsonOut& BeginObject() { return Open('{'); }
  JsonOut& EndObject() { return Close('}'); }
  JsonOut& BeginArray() { return Open('['); }
  JsonOut& EndArray() { return Close(']'); }
  JsonOut& Key(std::string_view k);
  JsonOut& String(std::string_view s);
  JsonOut& Int(int64_t v);
  JsonOut& Uint(uint64_t v);
  JsonOut& Double(double v);
  JsonOut& Bool(bool v);
  JsonOut& Null();
  // The text written so far.
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  JsonOut& Open(char c);
  JsonOut& Close(char c);
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // one per open container: nothing written in it yet
  bool afterKey_ = false;
};

// The string escaping alone, with the quotes.
void AppendJSONString(std::string& out, std::string_view s);
// The number form alone; non-finite values, which JSON cannot hold, are written as null.
void AppendJSONDouble(std::string& out, double v);

}  // namespace nv::jsonout
