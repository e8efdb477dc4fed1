// Test helpers of the peer package: temporary folders, key pairs from fixed private keys,
// managers on loopback, and waiting for something another task does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "client/peer/manager.h"
#include "common/encoding.h"
#include "common/files.h"

namespace nv::peer::testutil {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "nv-peer-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline PeerKey KeyFromPrivate(const std::string& hex) {
  TempDir d;
  std::string p = d.path + "/k";
  EXPECT_FALSE(WriteFile(p, hex, 0600));
  auto k = LoadOrGeneratePeerKey(p);
  EXPECT_TRUE(k.ok()) << k.error().Message();
  return *k;
}

// Polls cond for up to 10 s of real time: the other side runs on its own tasks.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A manager on loopback whose coordination server refuses at once.
inline std::shared_ptr<Manager> LoopbackManager(std::optional<PeerKey> key, rt::Clock* clock,
                                                Duration rekeyAfter = {}) {
  Settings s;
  s.clock = clock;
  s.rekeyAfter = rekeyAfter;
  s.bindAddr = "127.0.0.1:0";
  s.stunServers = std::vector<std::string>{};
  auto m = Manager::NewManager("http://127.0.0.1:9/", "tok", "net1", std::move(key), s);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

inline PeerRecord Record(const std::string& id, const std::string& ip, const PeerKey& k) {
  PeerRecord r;
  r.ID = id;
  r.AssignedIP = ip;
  r.PeerPubKey = k.PublicHex();
  return r;
}

}  // namespace nv::peer::testutil
