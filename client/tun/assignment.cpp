/*
 * Turns the server's assignment text into an Assignment, or into an error that says why it was
 * refused. Handshake takes the text from one frame, ParseOverlayAnnounce from behind an "OVERLAY "
 * prefix, and both pass it to parseAssignment. The helpers return views into the caller's text;
 * the fields are copied out of them, so the result may outlive the frame.
 */
#include "client/tun/assignment.h"

#include <vector>

#include "common/gofmt.h"

namespace nv::tun {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    // After trailing blanks start equals i at the end of the text, and no empty field may be
    // added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<Assignment> parseAssignment(std::string_view text) {
  // Tested on the untrimmed text, so " ERR:nope" is not a refusal and is split into fields like
  // any other line.
  if (text.substr(0, 4) == "ERR:") {
    return Errorf("server refused: {}", Trim(text.substr(4)));
  }
  auto f = Fields(text);
  if (f.size() < 2) return Errorf("unexpected assignment {}", GoQuote(text));
  Assignment a;
  a.CIDR = std::string(f[0]);
  struct Key {
    std::string_view prefix;
    std::string Assignment::*field;
  };
  static const Key kKeys[] = {
      {"gw=", &Assignment::Gateway},
      {"routes=", &Assignment::SplitRoutes},
      {"dns=", &Assignment::DNSAddr},
      {"overlay-dns=", &Assignment::OverlayDNSAddr},
      {"domains=", &Assignment::OverlayDNSDomains},
      {"cidr6=", &Assignment::CIDR6},
      {"gw6=", &Assignment::Gateway6},
      {"net=", &Assignment::Network},
  };
  for (size_t i = 1; i < f.size(); i++) {
    for (const auto& k : kKeys) {
      // The "=" belongs to the prefix, so "gw6=fd00::1" does not match "gw=".
      if (f[i].substr(0, k.prefix.size()) != k.prefix) continue;
      a.*k.field = std::string(f[i].substr(k.prefix.size()));
      if (k.field == &Assignment::Network) a.NetworkKnown = true;
      break;
    }
  }
  // Catches an absent key and an empty "gw=" alike, even an empty one after a good one, since the
  // last wins.
  if (a.Gateway.empty()) return Errorf("missing gw in {}", GoQuote(text));
  return a;
}

Result<Assignment> Handshake(tunnel::Conn& conn) {
  auto p = conn.ReadFrame();
  if (!p.ok()) return Error::Wrap("tun handshake", p.error());
  auto a = parseAssignment(p->str());
  if (!a.ok()) return Error::Wrap("tun handshake", a.error());
  return a;
}

// Trim also takes the blank after a bare "OVERLAY ", so the word without fields does not match.
bool IsOverlayAnnounce(std::string_view frame) { return Trim(frame).substr(0, 8) == "OVERLAY "; }

std::pair<Assignment, bool> ParseOverlayAnnounce(std::string_view frame) {
  std::string_view t = Trim(frame);
  if (t.substr(0, 8) != "OVERLAY ") return {Assignment{}, false};
  // The second trim brings an "ERR:" after several blanks to the front, where parseAssignment
  // looks for it.
  auto a = parseAssignment(Trim(t.substr(8)));
  if (!a.ok()) return {Assignment{}, false};
  return {*a, true};
}

}  // namespace nv::tun
