/*
 * Turns pf text into one nft script that rebuilds a single table. PfToNft cuts comments, splits
 * each line into words and collects skip interfaces and parsed rules; it renders only once the
 * whole text has parsed, so a syntax error yields no script. Each rule is then rendered once per
 * chain and comes back empty where its direction excludes that chain. Words from the input reach
 * the script only after a check: names by character, addresses parsed and printed again, ports as
 * numbers, protocols from a fixed list.
 */
#include "platform/macemu/pf.h"

#include <fmt/format.h>

#include <sstream>
#include <vector>

#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

// One parsed filter line, its values already in nft's spelling, so NftRule can paste them in
// without another check. An empty string means the line set no such condition.
struct Rule {
  bool pass = true;
  bool quick = false;
  bool ret = false;  // block return
  std::string dir;   // "", "in", "out"
  std::string on;
  std::string family;  // "", "ipv4", "ipv6"
  std::string proto;
  std::string from, to;          // prefixes in text, empty for any
  std::string fromPort, toPort;  // decimal, empty for any (tcp and udp only)
  // ParseRule clears this for block rules and for `no state`. A single rule that keeps it makes
  // PfToNft add the conntrack accept to all three chains.
  bool keep_state = true;
};

// Blanks and commas only separate, while braces become words of their own: `on {lo0,en0}` gives
// on, {, lo0, en0, }. The `set skip` loop steps over them, and a stray brace in a filter rule is a
// word ParseRule cannot place, so the rule is refused.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '{' || c == '}' || c == ',') {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
      if (c == '{' || c == '}') w.push_back(std::string(1, c));
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

// The name ends up between double quotes in the nft script, so quotes, blanks and semicolons must
// not get through. Fifteen characters is the longest interface name Linux allows.
bool IsIfName(const std::string& s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// pf's "lo" is the loopback group (lo0 on macOS); Linux has one loopback, "lo".
std::string LinuxIf(const std::string& pf_if) {
  if (pf_if == "lo" || pf_if == "lo0") return "lo";
  return pf_if;
}

// `any` succeeds and leaves out empty, which adds no condition. An address with a zone is refused,
// and so is one whose family contradicts an earlier inet or inet6.
bool AddrArg(const std::string& s, std::string& out, std::string& family) {
  if (s == "any") return true;
  std::string fam;
  if (auto p = platform::ParsePrefix(s)) {
    out = p->Masked().String();
    fam = p->addr.v6 ? "ipv6" : "ipv4";
  } else if (auto a = platform::ParseIP(s); a && a->zone.empty()) {
    out = a->String();
    fam = a->v6 ? "ipv6" : "ipv4";
  } else {
    return false;
  }
  // The address's own family is implied by "ip"/"ip6" in the translation.
  return family.empty() || family == fam;
}

// pf's "port <n>" after an address: one decimal port from 1 to 65535.
bool PortArg(const std::vector<std::string>& w, size_t& i, std::string& out) {
  // No port is not an error: i stays where it is. A final `port` without a number also returns
  // here and is then refused by ParseRule as a leftover word.
  if (i + 1 >= w.size() || w[i] != "port") return true;
  const std::string& p = w[i + 1];
  // Digits and length are tested before stoi, which therefore sees at most 99999 and cannot throw.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) == 0 || std::stoi(p) > 65535) {
    return false;
  }
  // Printing the number again drops leading zeros: 0050 becomes 50.
  out = std::to_string(std::stoi(p));
  i += 2;
  return true;
}

// Walks the words once, taking each optional part only at its fixed place in the order. The caller
// must pass at least one word, the first being pass or block.
std::optional<Rule> ParseRule(const std::vector<std::string>& w) {
  Rule r;
  size_t i = 0;
  r.pass = w[i++] == "pass";
  if (!r.pass && i < w.size() && (w[i] == "drop" || w[i] == "return")) r.ret = w[i++] == "return";
  if (i < w.size() && (w[i] == "in" || w[i] == "out")) r.dir = w[i++];
  if (i < w.size() && w[i] == "quick") r.quick = true, i++;
  if (i + 1 < w.size() && w[i] == "on") {
    if (!IsIfName(w[i + 1])) return std::nullopt;
    r.on = LinuxIf(w[i + 1]);
    i += 2;
  }
  if (i < w.size() && (w[i] == "inet" || w[i] == "inet6"))
    r.family = w[i++] == "inet" ? "ipv4" : "ipv6";
  if (i + 1 < w.size() && w[i] == "proto") {
    const std::string& p = w[i + 1];
    if (p != "tcp" && p != "udp" && p != "icmp" && p != "ipv6-icmp") return std::nullopt;
    r.proto = p;
    i += 2;
  }
  if (i < w.size() && w[i] == "all") {
    i++;
  } else {
    if (i + 1 < w.size() && w[i] == "from") {
      if (!AddrArg(w[i + 1], r.from, r.family)) return std::nullopt;
      i += 2;
      if (!PortArg(w, i, r.fromPort)) return std::nullopt;
    }
    if (i + 1 < w.size() && w[i] == "to") {
      if (!AddrArg(w[i + 1], r.to, r.family)) return std::nullopt;
      i += 2;
      if (!PortArg(w, i, r.toPort)) return std::nullopt;
    }
  }
  // Ports only mean something to a protocol that has them.
  if ((!r.fromPort.empty() || !r.toPort.empty()) && r.proto != "tcp" && r.proto != "udp") {
    return std::nullopt;
  }
  if (i + 1 < w.size() && w[i] == "keep" && w[i + 1] == "state") {
    i += 2;
  } else if (i + 1 < w.size() && w[i] == "no" && w[i + 1] == "state") {
    r.keep_state = false;
    i += 2;
  }
  // A misspelled, repeated or misplaced part is never consumed, so i stops short of the end and
  // the rule is refused.
  if (i != w.size()) return std::nullopt;
  if (!r.pass) r.keep_state = false;
  return r;
}

// The nft statement of one rule in one chain, or empty when the rule does not apply there.
std::string NftRule(const Rule& r, const std::string& chain) {
  std::string m;
  bool in_side = chain == "input", out_side = chain == "output";
  // Input sees only arriving packets and output only leaving ones, so a rule for the opposite
  // direction has no place there. Forward keeps both kinds.
  if (r.dir == "in" && out_side) return {};
  if (r.dir == "out" && in_side) return {};
  if (!r.family.empty()) m += "meta nfproto " + r.family + " ";
  if (!r.proto.empty()) m += "meta l4proto " + r.proto + " ";
  auto fam_kw = [&](const std::string& a) {
    return a.find(':') != std::string::npos ? std::string("ip6") : std::string("ip");
  };
  if (!r.from.empty()) m += fam_kw(r.from) + " saddr " + r.from + " ";
  if (!r.to.empty()) m += fam_kw(r.to) + " daddr " + r.to + " ";
  if (!r.fromPort.empty()) m += r.proto + " sport " + r.fromPort + " ";
  if (!r.toPort.empty()) m += r.proto + " dport " + r.toPort + " ";
  std::string verdict = r.pass ? "accept" : r.ret ? "reject" : "drop";
  if (r.on.empty()) return m + verdict;
  // A rule "on <if>" in the forward chain matches packets entering or leaving by it.
  std::string out;
  // In forward, `pass on utun50` gives two statements, one for each side; adding `in` keeps only
  // iifname, adding `out` only oifname.
  if (!out_side && r.dir != "out") out += "iifname \"" + r.on + "\" " + m + verdict;
  if (!in_side && r.dir != "in") {
    if (!out.empty()) out += "\n\t\t";
    out += "oifname \"" + r.on + "\" " + m + verdict;
  }
  return out;
}

}  // namespace

std::string NftDeleteTable() {
  // nft refuses to delete a table that does not exist, so it is declared first, which changes
  // nothing if it is already there.
  return fmt::format("table inet {0}\ndelete table inet {0}\n", kPfTable);
}

Result<std::string> PfToNft(const std::string& ruleset, const std::string& source) {
  std::vector<std::string> skip;
  std::vector<Rule> rules;
  std::istringstream in(ruleset);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    auto w = Words(line);
    if (w.empty()) continue;
    auto syntax = [&] { return Error::New(fmt::format("{}:{}: syntax error", source, n)); };
    const std::string& k = w[0];
    if (k == "scrub-anchor" || k == "nat-anchor" || k == "rdr-anchor" || k == "anchor" ||
        k == "dummynet-anchor" || k == "load") {
      continue;
    }
    if (k == "set") {
      if (w.size() >= 4 && w[1] == "skip" && w[2] == "on") {
        for (size_t i = 3; i < w.size(); i++) {
          if (w[i] == "{" || w[i] == "}") continue;
          if (!IsIfName(w[i])) return syntax();
          skip.push_back(LinuxIf(w[i]));
        }
        continue;
      }
      return syntax();
    }
    if (k == "pass" || k == "block") {
      auto r = ParseRule(w);
      if (!r) return syntax();
      rules.push_back(*r);
      continue;
    }
    return syntax();
  }
  if (rules.empty()) return NftDeleteTable();

  // Rules A, B quick, C come out as B, C, A. The pointers lead into rules, which must not grow
  // after this.
  std::vector<const Rule*> order;
  for (const auto& r : rules) {
    if (r.quick) order.push_back(&r);
  }
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (!it->quick) order.push_back(&*it);
  }
  bool stateful = false;
  for (const auto& r : rules) stateful = stateful || r.keep_state;

  std::string s = NftDeleteTable();
  s += fmt::format("table inet {} {{\n", kPfTable);
  for (const std::string chain : {"input", "forward", "output"}) {
    s += fmt::format("\tchain {} {{\n\t\ttype filter hook {} priority filter; policy accept;\n",
                     chain, chain);
    // Skipped interfaces are accepted ahead of everything else, so no block rule sees their
    // traffic.
    for (const auto& i : skip) {
      if (chain != "output") s += fmt::format("\t\tiifname \"{}\" accept\n", i);
      if (chain != "input") s += fmt::format("\t\toifname \"{}\" accept\n", i);
    }
    if (stateful) s += "\t\tct state established,related accept\n";
    for (const Rule* r : order) {
      std::string st = NftRule(*r, chain);
      if (!st.empty()) s += "\t\t" + st + "\n";
    }
    s += "\t}\n";
  }
  s += "}\n";
  return s;
}

}  // namespace nv::macemu
