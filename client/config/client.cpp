/*
 * Turns TOML text into a Client record. The file is read whole, parsed by toml++ and walked by a
 * Decoder, which looks up one key at a time, checks the value's type and writes the field.
 * Decoders for nested tables share one set of the key names asked for, under their dotted names.
 * Once all binders have run, the parsed tree is compared with that set to list the keys nobody
 * asked for. The first error wins, and a failed decode returns no record.
 */
#include "client/config/client.h"

#include <set>

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "common/gofmt.h"

namespace nv::config {
namespace {

// "open x: no such file or directory", in the lower-case wording of Go's os errors.
Error OsError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // Lowers just an ASCII capital at the start, so "No such file or directory" becomes "no such
  // file or directory" and the rest stays as the system words it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error::New(std::string(op) + " " + path + ": " + text);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may itself change errno and the message would then name the
      // wrong cause.
      int e = errno;
      ::close(fd);
      return OsError("read", path, e);
    }
    // Zero means end of file. A directory does not get this far: it opens read-only, but its first
    // read fails and is reported as a "read" error.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string_view TomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

// Decodes the keys of one table into fields; each binder checks its node's type.
class Decoder {
 public:
  // The table is held by reference and the set by pointer, so both must outlive the decoder. The
  // prefix is empty at the root and ends in a dot inside a table.
  Decoder(const toml::table& table, std::string prefix, std::set<std::string>* known)
      : table_(table), prefix_(std::move(prefix)), known_(known) {}

  Error Str(std::string_view key, std::string* out) {
    return With(key, "string", [&](const toml::node& n) {
      // The comma expression stores the value first and then returns true, which tells With that
      // the type matched.
      if (auto v = n.value<std::string>(); v && n.is_string()) return *out = *v, true;
      return false;
    });
  }
  Error Bool(std::string_view key, bool* out) {
    return With(key, "bool", [&](const toml::node& n) {
      if (n.is_boolean()) return *out = *n.value<bool>(), true;
      return false;
    });
  }
  Error Int(std::string_view key, int64_t* out) {
    return With(key, "int", [&](const toml::node& n) {
      // The node's type is tested first because value() in toml++ permits some conversions;
      // without the test a float such as 2.0 could pass as an integer.
      if (n.is_integer()) return *out = *n.value<int64_t>(), true;
      return false;
    });
  }
  Error Float(std::string_view key, double* out) {
    return With(key, "float64", [&](const toml::node& n) {
      // Integers are welcome here, so a setting written as 12 is stored as 12.0.
      if (n.is_floating_point() || n.is_integer()) return *out = *n.value<double>(), true;
      return false;
    });
  }
  Error StrList(std::string_view key, std::vector<std::string>* out) {
    const toml::node* n = Get(key);
    if (!n) return {};
    const toml::array* arr = n->as_array();
    if (!arr) return Mismatch(key, *n, "[]string");
    // Filled on the side and moved out at the end, so a bad element leaves the caller's list as it
    // was.
    std::vector<std::string> list;
    for (const toml::node& el : *arr) {
      // The error carries the element's own type and line, but the key of the whole list.
      if (!el.is_string()) return Mismatch(key, el, "string");
      list.push_back(*el.value<std::string>());
    }
    *out = std::move(list);
    return {};
  }
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  // A sub-table, decoded by fn; absent keeps the zero record.
  Error Table(std::string_view key, const std::function<Error(Decoder&)>& fn) {
    const toml::node* n = Get(key);
    if (!n) return {};
    const toml::table* t = n->as_table();
    if (!t) return Mismatch(key, *n, "struct");
    // The prefix grows by the key and a dot: inside "probe", the key "interval_sec" is recorded
    // and reported as "probe.interval_sec".
    Decoder sub(*t, prefix_ + std::string(key) + ".", known_);
    return fn(sub);
  }

 private:
  Error With(std::string_view key, std::string_view want,
             const std::function<bool(const toml::node&)>& take) {
    const toml::node* n = Get(key);
    // An absent key counts as success and leaves the field at its default.
    if (!n || take(*n)) return {};
    return Mismatch(key, *n, want);
  }
  Error Mismatch(std::string_view key, const toml::node& n, std::string_view want) {
    return Error::New(fmt::format(
        "toml: line {} (last key {}): incompatible types: TOML value has type {}; destination "
        "has type {}",
        n.source().begin.line, GoQuote(prefix_ + std::string(key)), TomlTypeName(n.type()), want));
  }

  const toml::node* Get(std::string_view key) const {
    // Recorded before the lookup, whether or not the key is present. CollectUnknown relies on
    // this, so a lookup that went around Get would make a valid key show up as unknown.
    known_->insert(prefix_ + std::string(key));
    return table_.get(key);
  }

  const toml::table& table_;
  std::string prefix_;
  std::set<std::string>* known_;
};

// Keys of the file that no binder asked for: a misspelt key would otherwise be dropped in
// silence while the person believes it in force.
void CollectUnknown(const toml::table& t, const std::string& prefix,
                    const std::set<std::string>& known, std::vector<std::string>* out) {
  for (const auto& [k, node] : t) {
    std::string name = prefix + std::string(k.str());
    // An unknown table is listed once under its own name and not entered. A known one is searched
    // further, so a misspelt key in "probe" comes out as "probe." plus that key.
    if (!known.count(name)) {
      out->push_back(name);
    } else if (const toml::table* sub = node.as_table()) {
      CollectUnknown(*sub, name + ".", known, out);
    }
  }
}

Error DecodeInto(const toml::table& root, Client* c) {
  std::set<std::string> known;
  Decoder d(root, "", &known);
  Error e;
  // The argument is evaluated before the call, so each binder runs even after a failure; only the
  // first error is kept.
  auto run = [&](Error step) {
    if (!e) e = std::move(step);
  };
  run(d.Str("server", &c->Server));
  run(d.StrList("servers", &c->Servers));
  run(d.Str("key", &c->Key));
  run(d.Str("mode", &c->Mode));
  run(d.Str("transport", &c->Transport));
  run(d.Str("ws_path", &c->WSPath));
  run(d.Bool("mux", &c->Mux));
  run(d.Str("obfs", &c->Obfs));
  run(d.Bool("tls", &c->TLSEnable));
  run(d.Bool("tls_skip_verify", &c->TLSSkipVerify));
  run(d.Str("tls_fingerprint", &c->TLSFingerprint));
  run(d.Str("reality_public_key", &c->RealityPublicKey));
  run(d.Str("reality_short_id", &c->RealityShortID));
  run(d.Str("reality_server_name", &c->RealityServerName));
  run(d.Str("reality_fingerprint", &c->RealityFingerprint));
  run(d.Str("token", &c->Token));
  run(d.Str("auth_url", &c->AuthURL));
  run(d.Str("network_id", &c->NetworkID));
  run(d.Str("extra_networks", &c->ExtraNetworks));
  run(d.Str("network_kind", &c->NetworkKind));
  run(d.Str("device_key", &c->DeviceKeyPath));
  run(d.Str("socks", &c->SocksAddr));
  run(d.Str("tun_dev", &c->TunDev));
  run(d.Bool("kill_switch", &c->KillSwitch));
  run(d.Bool("block_trackers", &c->BlockTrackers));
  run(d.Str("bypass_domains", &c->BypassDomains));
  run(d.Str("http_proxy", &c->HTTPProxy));
  run(d.Str("udp_forward", &c->UDPForward));
  run(d.Str("forward", &c->Forward));
  run(d.Str("coord_url", &c->CoordURL));
  run(d.Bool("exit_node", &c->ExitNode));
  run(d.Str("exit_node_subnet", &c->ExitNodeSubnet));
  run(d.Str("peer_key", &c->PeerKeyPath));
  run(d.Bool("allow_managed_routes", &c->AllowManagedRoutes));
  run(d.Table("probe", [&](Decoder& p) {
    Error pe;
    // The braced list runs all its binders, left to right, before the loop starts. The loop then
    // picks the first error among them.
    for (Error step : {p.Int("interval_sec", &c->Probe.IntervalSec),
                       p.Float("switch_delta", &c->Probe.SwitchDelta),
                       p.Int("min_switch_sec", &c->Probe.MinSwitchSec),
                       p.Int("timeout_ms", &c->Probe.TimeoutMs),
                       p.StrList("internet_targets", &c->Probe.InternetTargets),
                       p.Str("public_ip_url", &c->Probe.PublicIPURL)}) {
      if (!pe) pe = step;
    }
    return pe;
  }));
  run(d.Table("mesh", [&](Decoder& p) {
    Error pe;
    // Presence has to be kept apart from emptiness: "stun_servers = []" gives an engaged optional
    // holding an empty list, while an absent key leaves the optional empty.
    if (p.Has("stun_servers")) {
      c->Mesh.STUNServers.emplace();
      pe = p.StrList("stun_servers", &*c->Mesh.STUNServers);
    }
    // The binder runs in the initialiser, so this key is decoded and recorded even if the one
    // before failed; the condition merely protects the earlier error.
    if (Error e = p.Int("rekey_interval_sec", &c->Mesh.RekeySec); !pe) pe = e;
    return pe;
  }));
  run(d.Table("discovery", [&](Decoder& p) {
    Error pe;
    for (Error step :
         {p.Str("url", &c->Discovery.URL), p.Int("refresh_sec", &c->Discovery.RefreshSec),
          p.Str("report_url", &c->Discovery.ReportURL),
          p.Str("client_id", &c->Discovery.ClientID)}) {
      if (!pe) pe = step;
    }
    return pe;
  }));
  run(d.Str("mtls_cert", &c->MTLSCert));
  run(d.Str("mtls_key", &c->MTLSKey));
  run(d.Str("server_pins", &c->ServerPins));
  run(d.Bool("replay_protect", &c->ReplayProtect));
  run(d.Bool("log_json", &c->LogJSON));
  run(d.Str("status_addr", &c->StatusAddr));
  run(d.Bool("key_first", &c->KeyFirst));
  // Must come after the last binder, since a key not yet asked for would be listed as unknown.
  if (!e) CollectUnknown(root, "", known, &c->UnknownKeys);
  return e;
}

}  // namespace

Result<Client> DecodeClient(std::string_view text, const std::string& origin) {
  toml::table root;
  // toml++ reports bad syntax by throwing; it is turned into an Error here so that callers have
  // one way to see failure.
  try {
    root = toml::parse(text, origin);
  } catch (const toml::parse_error& err) {
    return Error::New(
        fmt::format("toml: line {}: {}", err.source().begin.line, std::string(err.description())));
  }
  Client c;
  if (Error e = DecodeInto(root, &c)) return e;
  return c;
}

Result<Client> LoadClient(const std::string& path) {
  // No path means no file is touched, and the caller gets the defaults as a success.
  if (path.empty()) return Client{};
  auto data = ReadWholeFile(path);
  if (!data.ok()) return data.error();
  return DecodeClient(*data, path);
}

}  // namespace nv::config
