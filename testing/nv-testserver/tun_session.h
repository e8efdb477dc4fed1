// TUN mode of the test server: answers the mode announce with an address assignment (or a
// scripted "ERR: ..." refusal), then relays the session's packets to a TUN device of the
// server's own, so that pings and TCP from the client reach real addresses behind the server.
// One session holds the device at a time; a new session takes it over.
//
// A small control channel drives faults (see README): send MIGRATE or RESTART, drop the
// connection, go silent, refuse the next sign-in, change the assignment; REPORT frames and
// report POSTs are recorded and can be listed. An optional HTTP listener serves /healthz,
// /v1/servers and /v1/metrics for the client's reports.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel/conn.h"
#include "common/error.h"
#include "common/net/socket.h"
#include "testing/nv-testserver/tun_pool.h"

namespace nv::tun {
class Device;
}

namespace nv::testserver {

struct TUNServerConfig {
  // The assignment frame ("10.90.0.2/24 gw=10.90.0.1 ..."), or "ERR: reason".
  std::string assignment = "10.90.0.2/24 gw=10.90.0.1";
  // The server's own TUN device and its address; an empty name relays nothing (packets from the
  // client are counted and dropped).
  std::string device;
  std::string device_cidr = "10.90.0.1/24";
  // The servers /v1/servers lists.
  std::vector<std::string> servers;
  // Several clients at once, by network (see TUNPool); empty: one session holds the device.
  std::string pool;
  std::function<void(const std::string&)> log;
};

class TUNServer {
 public:
  static Result<std::shared_ptr<TUNServer>> Start(TUNServerConfig cfg);
  ~TUNServer();

  // Serves one signed-in connection that announced TUN mode (frame is the announce text).
  // Blocks until the session ends; closes conn.
  void Serve(const tunnel::ConnPtr& conn, const std::string& peer, const std::string& frame,
             const std::string& network = "", const std::string& identity = "");

  // The text the next sign-in should be refused with, consumed by the call.
  std::optional<std::string> TakeSignInRefusal();

  // One control command; returns the reply line(s). Commands: migrate, restart, drop, silent,
  // resume, refuse-signin TEXT, assign TEXT, reports, status.
  std::string Command(const std::string& line);

  // Listens on a Unix socket path for control commands, one per line, one reply per command.
  Error ListenControl(const std::string& path);
  // Serves the report endpoints over HTTP/1.1 on "host:port".
  Result<std::string> ListenHTTP(const std::string& addr);

  std::vector<std::string> Reports() const;

 private:
  explicit TUNServer(TUNServerConfig cfg) : cfg_(std::move(cfg)) {}
  void Log(const std::string& s) const {
    if (cfg_.log) cfg_.log(s);
  }
  void deviceReader();
  // Sends the packets the device has queued to the current session (drops them without one).
  // limit 0: waits for sendMu_ and sends all; otherwise at most limit, and nothing when another
  // thread is sending. False once the device is closed.
  bool forwardQueued(int limit);
  static constexpr int kServeBatch = 64;
  // A frame read that took longer than this waited for the peer.
  static constexpr std::chrono::microseconds kBusyRead{20};
  void controlLoop(int fd);
  void httpLoop();
  std::string httpAnswer(const std::string& method, const std::string& path,
                         const std::string& body);

  TUNServerConfig cfg_;
  std::shared_ptr<TUNPool> pool_;
  std::shared_ptr<tun::Device> dev_;
  std::thread devThread_;
  std::mutex sendMu_;            // held while reading the device and sending what it gave
  std::vector<std::vector<uint8_t>> devBufs_;  // guarded by sendMu_
  static constexpr size_t kSendBatch = 48;
  mutable std::mutex mu_;
  tunnel::ConnPtr current_;
  std::string assignment_;
  std::optional<std::string> refuseNext_;
  std::vector<std::string> reports_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> toDevice_{0}, fromDevice_{0};
  int controlFd_ = -1;
  std::thread controlThread_;
  std::unique_ptr<net::TcpListener> http_;
  std::thread httpThread_;
};

}  // namespace nv::testserver
