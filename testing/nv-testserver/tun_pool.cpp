/*
 * Gives TUN clients addresses from named blocks and relays IPv4 packets between them. Parse fills
 * the blocks, then Serve runs once per connection: it picks an address, sends the assignment,
 * registers the session and loops over incoming packets until a read fails. Command changes or
 * lists the same state from outside. One mutex guards blocks and sessions, and connections are
 * written to and closed without holding it.
 */
#include "testing/nv-testserver/tun_pool.h"

#include <arpa/inet.h>

#include <sstream>

#include "common/gofmt.h"

namespace nv::testserver {
namespace {

// Expects host byte order: 0x0A5B0002 gives 10.91.0.2.
std::string Dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

}  // namespace

Result<std::shared_ptr<TUNPool>> TUNPool::Parse(const std::string& spec,
                                                std::function<void(const std::string&)> log) {
  auto p = std::make_shared<TUNPool>();
  p->log_ = std::move(log);
  std::stringstream ss(spec);
  for (std::string item; std::getline(ss, item, ',');) {
    auto eq = item.find('=');
    auto slash = item.find('/');
    in_addr a{};
    if (eq == std::string::npos || slash == std::string::npos || slash < eq ||
        ::inet_pton(AF_INET, item.substr(eq + 1, slash - eq - 1).c_str(), &a) != 1) {
      return Errorf("bad -tun-pool entry {}", GoQuote(item));
    }
    Block b;
    b.base = ntohl(a.s_addr);
    b.bits = std::stoi(item.substr(slash + 1));
    p->blocks_[item.substr(0, eq)] = b;
  }
  return p;
}

std::optional<std::string> TUNPool::Command(const std::string& cmd, const std::string& arg) {
  // Collected under the lock and closed after it, so a slow close does not hold up other sessions.
  std::vector<tunnel::ConnPtr> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cmd == "pool-assign") {
      auto sp = arg.find(' ');
      auto it = blocks_.find(arg.substr(0, sp));
      if (it == blocks_.end()) return "err no such network";
      // Without a text the override becomes empty, which brings back normal addresses for the
      // network.
      it->second.override = sp == std::string::npos ? "" : arg.substr(sp + 1);
      return "ok";
    }
    if (cmd == "pool-status") {
      std::string out;
      for (const auto& [ip, s] : sessions_)
        out += (out.empty() ? "" : "\n") + s.first + " " + Dotted(ip);
      return out.empty() ? "none" : out;
    }
    // No value means that the command is not one of the pool's, as opposed to an "err" reply.
    if (cmd != "pool-drop") return std::nullopt;
    for (const auto& [ip, s] : sessions_) {
      if (s.first == arg) drop.push_back(s.second);
    }
  }
  for (auto& c : drop) c->Close();
  Log("control: pool-drop " + arg);
  return drop.empty() ? "err no session" : "ok";
}

void TUNPool::Serve(const tunnel::ConnPtr& conn, const std::string& peer,
                    const std::string& network, const std::string& identity) {
  std::string assignment;
  uint32_t ip = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = blocks_.find(network);
    if (it == blocks_.end()) {
      assignment = "ERR: network not available";
    } else if (!it->second.override.empty()) {
      assignment = it->second.override;
    } else {
      Block& b = it->second;
      auto have = b.byIdentity.find(identity);
      if (have != b.byIdentity.end()) {
        ip = have->second;
      } else {
        // Identities are never removed, so the count gives the next free address: base + 2 for the
        // first, base + 3 for the second. base + 1 is the gateway.
        ip = b.base + 2 + static_cast<uint32_t>(b.byIdentity.size());
        b.byIdentity[identity] = ip;
      }
      assignment =
          fmt::format("{}/{} gw={} net={}", Dotted(ip), b.bits, Dotted(b.base + 1), network);
    }
  }
  if (Error e = conn->WriteFrame(
          std::span(reinterpret_cast<const uint8_t*>(assignment.data()), assignment.size()))) {
    conn->Close();
    return;
  }
  // Refused networks and overrides have no address of their own, so the session is not registered.
  // One read keeps the connection open until the client sends something or leaves.
  if (ip == 0) {
    Log("session " + peer + ": pool " + network + " → " + EscapeForLog(assignment));
    (void)conn->ReadFrame();
    conn->Close();
    return;
  }
  tunnel::ConnPtr previous;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = sessions_[ip];
    // The same identity gets the same address, so a reconnecting client takes over the slot and
    // its older connection is closed.
    previous = slot.second;
    slot = {network, conn};
  }
  if (previous) previous->Close();
  Log("session " + peer + ": pool " + network + " → " + assignment);
  for (;;) {
    auto p = conn->ReadFrame();
    if (!p.ok()) break;
    auto s = p->span();
    // Skips what cannot be IPv4: fewer than the 20 bytes of a minimal header, or a version other
    // than 4.
    if (s.size() < 20 || s[0] == 0 || (s[0] >> 4) != 4) continue;
    // The destination is in bytes 16 to 19, highest first, and is put into host order to match the
    // session keys.
    uint32_t dst = uint32_t(s[16]) << 24 | uint32_t(s[17]) << 16 | uint32_t(s[18]) << 8 | s[19];
    tunnel::ConnPtr to;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = sessions_.find(dst); it != sessions_.end() && it->second.first == network) {
        to = it->second.second;
      }
    }
    if (to) (void)to->WriteFrame(s);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // After a takeover the slot belongs to the newer connection, so it is erased only while it
    // still holds this one.
    if (auto it = sessions_.find(ip); it != sessions_.end() && it->second.second == conn) {
      sessions_.erase(it);
    }
  }
  conn->Close();
}

}  // namespace nv::testserver
