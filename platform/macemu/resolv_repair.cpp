/*
 * Recognises a resolv.conf left without its saved original, finds a resolver to use instead and
 * builds the replacement text. The results fit together in order: the leftover nameservers can
 * serve as the dead list for NetworkResolvers, whose candidates go to PickResolver, with
 * AnswersDNS usable as its test, and the choice goes to RepairedResolvConf. Nothing here writes a
 * file; the new text is returned to the caller.
 */
#include "platform/macemu/resolv_repair.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/macemu/jsonstate.h"
#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> Nameservers(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : Lines(text)) {
    std::istringstream w(l);
    std::string key, addr;
    // Commented-out entries fail the key test, and words after the address are ignored.
    if (w >> key >> addr && key == "nameserver" && platform::ParseIP(addr)) out.push_back(addr);
  }
  return out;
}

}  // namespace

std::vector<std::string> LeftoverNameservers(const std::string& resolvConf) {
  if (resolvConf.rfind(kResolvHeader, 0) != 0) return {};
  size_t start = std::strlen(kResolvHeader);
  // The saved path is the rest of the first line. Without a newline the count is huge and substr
  // stops at the end of the text.
  std::string orig = resolvConf.substr(start, resolvConf.find('\n') - start);
  struct stat st;
  // lstat does not follow links, so a saved original that is a dangling symlink still counts as
  // present.
  if (orig.empty() || orig[0] != '/' || ::lstat(orig.c_str(), &st) == 0) return {};
  return Nameservers(resolvConf);
}

std::vector<std::string> NetworkResolvers(const std::string& gateway,
                                          const std::vector<std::string>& dead) {
  std::vector<std::string> files = {"/run/systemd/resolve/resolv.conf",
                                    "/run/NetworkManager/no-stub-resolv.conf"};
  // An empty variable leaves the default files in place.
  if (const char* p = std::getenv("NV_MACEMU_NETWORK_RESOLV"); p && *p) {
    files.clear();
    std::istringstream in(p);
    for (std::string f; std::getline(in, f, ':');) {
      if (!f.empty()) files.push_back(f);
    }
  }
  std::vector<std::string> out;
  // Drops dead addresses and duplicates, so an address keeps its first and highest place.
  // Comparison is by text, so two spellings of one address count as different.
  auto add = [&](const std::string& a) {
    if (std::find(dead.begin(), dead.end(), a) == dead.end() &&
        std::find(out.begin(), out.end(), a) == out.end()) {
      out.push_back(a);
    }
  };
  for (const auto& f : files) {
    for (const auto& a : Nameservers(ReadFileText(f))) add(a);
  }
  if (platform::ParseIP(gateway)) add(gateway);
  return out;
}

std::string PickResolver(const std::vector<std::string>& candidates,
                         const std::function<bool(const std::string&)>& answers, bool* answered) {
  *answered = false;
  for (const auto& c : candidates) {
    if (answers(c)) {
      *answered = true;
      return c;
    }
  }
  // With no answer the first candidate is still returned, and *answered stays false so the caller
  // can tell.
  return candidates.empty() ? "" : candidates[0];
}

bool AnswersDNS(const std::string& ip) {
  auto addr = platform::ParseIP(ip);
  if (!addr) return false;
  sockaddr_storage ss{};
  socklen_t len;
  // An IPv4-mapped IPv6 address is unmapped and queried over an IPv4 socket.
  if (addr->Is4Like()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(53);
    if (::inet_pton(AF_INET, addr->Unmap().String().c_str(), &s4->sin_addr) != 1) return false;
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(53);
    if (::inet_pton(AF_INET6, addr->String().c_str(), &s6->sin6_addr) != 1) return false;
    len = sizeof *s6;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A query for the root's NS records; any answer with our id counts, even a refusal: the
  // server is there and the resolver library will try it.
  const unsigned char q[] = {0x6e, 0x76, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  bool ok = false;
  // Connecting a UDP socket limits replies to this peer and lets a port-unreachable error reach
  // recv, which then returns -1 and counts as no answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::send(fd, q, sizeof q, 0) == static_cast<ssize_t>(sizeof q)) {
    pollfd p{fd, POLLIN, 0};
    unsigned char buf[512];
    if (::poll(&p, 1, 1000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A DNS header is 12 bytes long, and the top bit of its third byte marks a response.
      ok = n >= 12 && buf[0] == q[0] && buf[1] == q[1] && (buf[2] & 0x80);
    }
  }
  ::close(fd);
  return ok;
}

std::string RepairedResolvConf(const std::string& resolvConf, const std::string& server) {
  std::string out = "nameserver " + server + "\n";
  for (const auto& l : Lines(resolvConf)) {
    size_t b = l.find_first_not_of(" \t");
    // Other lines, such as search and options, keep their order. With the header gone,
    // LeftoverNameservers no longer matches the result.
    if (b == std::string::npos || l.rfind(kResolvHeader, 0) == 0 ||
        l.compare(b, 10, "nameserver") == 0) {
      continue;
    }
    out += l + "\n";
  }
  return out;
}

}  // namespace nv::macemu
