// The request read from standard input and the one line written to standard output.
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "client/clientapp/startup/bootstrap.h"
#include "client/jsonout/jsonout.h"

namespace nv::clientapp {
namespace {

using json = nlohmann::json;

// The default branch also takes null, but callers test for null first, so for them "number" stands
// for integers and floats alike.
const char* TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// For the input {"register":"yes"} the message reads "json: cannot unmarshal string into field
// register of type bool".
Error WrongType(const json& v, const char* key, const char* want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want);
}

}  // namespace

// Skips white space, parses one JSON value and copies the known keys into the request. Unknown
// keys are ignored, and the first known key with a wrong type ends the decoding with an error.
Result<AuthBootstrapRequest> DecodeAuthBootstrapRequest(std::istream& in) {
  // Only white space before the value: the end of input here is the plain "EOF" of an empty
  // request, which the application tells apart from a malformed one.
  int c;
  while ((c = in.peek()) != EOF && std::isspace(c)) in.get();
  if (c == EOF) return ErrEOF;
  json j;
  try {
    // Non-strict: reading ends with the value, so an open stdin does not block us.
    in >> j;
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  // A literal null is accepted as a request with its default values, unlike empty input, which is
  // ErrEOF.
  if (j.is_null()) return AuthBootstrapRequest{};
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal {} into a request object", TypeName(j));
  }
  AuthBootstrapRequest r;
  // Each key is paired with a pointer into r, so r has to be declared before the table. A new text
  // field needs one more entry here.
  const std::pair<const char*, std::string*> texts[] = {
      {"email", &r.Email},         {"password", &r.Password},
      {"totpCode", &r.TOTPCode},   {"sessionId", &r.SessionID},
      {"token", &r.Token},         {"firstName", &r.FirstName},
      {"lastName", &r.LastName},   {"googleCredential", &r.GoogleCredential},
      {"deviceKey", &r.DeviceKey}, {"deviceName", &r.DeviceName},
      {"platform", &r.Platform},   {"appVersion", &r.AppVersion}};
  for (auto [key, field] : texts) {
    auto it = j.find(key);
    // An absent key and an explicit null both leave the field at its default.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return WrongType(*it, key, "string");
    *field = it->get<std::string>();
  }
  const std::pair<const char*, bool*> flags[] = {{"register", &r.Register}, {"v2", &r.V2}};
  for (auto [key, field] : flags) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return WrongType(*it, key, "bool");
    *field = it->get<bool>();
  }
  return r;
}

// Writes keys in the order of the calls below and leaves out empty strings, a zero user id, false
// flags and empty lists. The tests compare this text exactly, so moving a call changes the
// expected output.
std::string EncodeAuthBootstrapResult(const AuthBootstrapResult& r) {
  jsonout::JsonOut o;
  o.BeginObject();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o.Key(k).String(v);
  };
  auto flag = [&](const char* k, bool v) {
    if (v) o.Key(k).Bool(true);
  };
  text("accessToken", r.AccessToken);
  if (r.UserID != 0) o.Key("userId").Int(r.UserID);
  flag("keyFirst", r.KeyFirst);
  flag("requires2FA", r.Requires2FA);
  text("sessionId", r.SessionID);
  flag("requiresApproval", r.RequiresApproval);
  text("message", r.Message);
  if (!r.Servers.empty()) {
    o.Key("servers").BeginArray();
    for (const auto& s : r.Servers) o.String(s);
    o.EndArray();
  }
  text("key", r.Key);
  text("transport", r.Transport);
  text("obfs", r.Obfs);
  text("wsPath", r.WSPath);
  flag("tls", r.TLS);
  text("discoveryURL", r.DiscoveryURL);
  text("reportURL", r.ReportURL);
  flag("isAdmin", r.IsAdmin);
  if (!r.Networks.empty()) {
    o.Key("networks").BeginArray();
    for (const auto& n : r.Networks) {
      // The id is written even when empty, while name and kind go through text and vanish when
      // empty. A network with only an id becomes {"id":"n3"}.
      o.BeginObject().Key("id").String(n.ID);
      text("name", n.Name);
      text("kind", n.Kind);
      o.EndObject();
    }
    o.EndArray();
  }
  text("fleetConsoleURL", r.FleetConsoleURL);
  text("updateBaseURL", r.UpdateBaseURL);
  o.EndObject();
  return o.Take();
}

// A request that cannot be read returns an error with nothing written. A failed sign-in both
// writes one {"error":...} line and returns the error, and success writes one result line.
Error runAuthBootstrap(transport::Transport& tr, const std::string& addr, std::istream& in,
                       std::ostream& out) {
  auto req = DecodeAuthBootstrapRequest(in);
  if (!req.ok()) return Error::Wrap("auth-bootstrap: reading request JSON from stdin", req.error());
  auto res = AuthBootstrap(tr, addr, *req);
  if (!res.ok()) {
    jsonout::JsonOut o;
    o.BeginObject().Key("error").String(res.error().Message()).EndObject();
    out << o.Text() << '\n';
    out.flush();
    return res.error();
  }
  out << EncodeAuthBootstrapResult(*res) << '\n';
  out.flush();
  // The stream is tested after the flush because a buffered write may fail only then.
  if (!out) return Error::New("write /dev/stdout: write error");
  return Error();
}

}  // namespace nv::clientapp
