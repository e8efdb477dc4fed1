// Several TUN clients at once (-tun-pool): each network named in the pool hands out addresses
// of its own block, one per signed-in identity (the same client gets the same address again),
// and packets between two sessions of one block are relayed from one to the other. This is the
// path mesh peers fall back to when they cannot reach each other directly.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "client/tunnel/conn.h"

namespace nv::testserver {

class TUNPool {
 public:
  // spec: "net=10.91.0.0/24,other=10.92.0.0/24" (gateway .1, clients from .2).
  static Result<std::shared_ptr<TUNPool>> Parse(const std::string& spec,
                                                std::function<void(const std::string&)> log);
  void Serve(const tunnel::ConnPtr& conn, const std::string& peer, const std::string& network,
             const std::string& identity);
  // "pool-assign NET TEXT": the next sessions of NET get TEXT as their assignment.
  // "pool-drop NET": closes every session of NET. "pool-status": one line per session.
  std::optional<std::string> Command(const std::string& cmd, const std::string& arg);

 private:
  struct Block {
    uint32_t base = 0;  // network address, host order
    int bits = 24;
    std::map<std::string, uint32_t> byIdentity;
    std::string override;
  };
  void Log(const std::string& s) const {
    if (log_) log_(s);
  }
  std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::map<std::string, Block> blocks_;
  std::map<uint32_t, std::pair<std::string, tunnel::ConnPtr>> sessions_;  // address -> (net, conn)
};

}  // namespace nv::testserver
