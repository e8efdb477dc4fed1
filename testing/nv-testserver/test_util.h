// Helpers shared by the test server's tests: tunnel connection pairs over loopback TCP, log
// capture and temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/crypto/cipher.h"
#include "client/obfs/obfs.h"
#include "client/tunnel/conn.h"
#include "common/log.h"
#include "common/net/socket.h"

namespace nv::testserver {

// A fixed key that both ends derive alike. Byte i is i * 7 + 1, so the bytes run 1, 8, 15 up to
// 218 for i = 31, without wrapping.
inline std::array<uint8_t, 32> TestKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

inline tunnel::ConnPtr WrapConn(net::StreamConnPtr raw, const std::string& obfsName, bool seq) {
  auto cipher = crypto::Cipher::NewChaCha20(TestKey());
  EXPECT_TRUE(cipher.ok());
  auto conn = tunnel::Conn::NewConn(std::move(raw), *cipher);
  auto ob = obfs::New(obfsName);
  EXPECT_TRUE(ob.ok());
  conn->WithObfs(*ob);
  if (seq) conn->WithSequencing();
  return conn;
}

struct ConnPair {
  tunnel::ConnPtr client, server;
};

inline ConnPair MakePair(const std::string& obfsName = "none", bool seq = false) {
  auto p = net::TcpPair();
  EXPECT_TRUE(p.ok());
  return {WrapConn(p->first, obfsName, seq), WrapConn(p->second, obfsName, seq)};
}

// Collects the standard logger's lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // Lines can come from the server's thread as well as the test's, hence the lock.
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  // The sink holds this object's address, so it must be gone before the members are. It resets to
  // null and not to an earlier sink, so captures must not be nested.
  ~LogCapture() { log::SetSink(nullptr); }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  bool Has(std::string_view s) const { return Text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it can modify.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nvts-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Taking an error code keeps remove_all from throwing file system errors out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nv::testserver
