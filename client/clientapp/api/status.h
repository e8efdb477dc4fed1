// TunnelStatus: the one live record of the tunnel session, shared by the session loop, its
// watchers, the migrator, the prober and the loopback API. Every field is its own atomic cell;
// there is no lock and no snapshot across fields, so readers must tolerate values from
// different moments (for example "connected" with no connection while a relay winds down).
// The record never owns the connection: the session loop creates, publishes and closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/clientapp/startup/services.h"
#include "client/probe/probe.h"
#include "common/error.h"
#include "common/rt/chan.h"
#include "common/rt/time.h"

namespace nv::tunnel {
class Conn;
}

namespace nv::clientapp {

class TunnelStatus;

// Returned by the report-frame sender while no tunnel connection is live. The prober compares
// against this very value (Is), so there is exactly one: the probe package's.
using probe::ErrNoTunnel;  // "no tunnel"

// One server's last measurement, as the prober holds it.
using ProbeSample = probe::Probe;

// What the record needs of the server prober. The prober implements it; every method may be
// called from any task.
class StatusProber {
 public:
  virtual ~StatusProber() = default;
  using FrameSender = std::function<Error(std::span<const uint8_t> body)>;
  // Installs the in-band report path (called once, before the prober is published).
  virtual void SetFrameSender(FrameSender send) = 0;
  virtual void SetGatewayReportURL(const std::string& url) = 0;
  virtual std::string ReportURL() = 0;
  virtual void ResetReportFailures() = 0;
  // One measurement cycle, run in the caller's task.
  virtual void Tick() = 0;
  virtual Error FlushEvents(Duration timeout) = 0;
  virtual void RecordEvent(const std::string& kind, const std::string& note) = 0;
  // The last measurement of every server, in the prober's order; empty before the first cycle.
  virtual std::vector<ProbeSample> LastProbes() = 0;
  // The server announced a drain: switch away from it at once.
  virtual void ForceSwitchFrom(const std::string& server) { (void)server; }
  // Reports in a row that reached neither the server nor the fleet; reset by a connect.
  virtual int64_t ConsecutiveReportFailures() { return 0; }
};

// The probe package's Prober behind the record's interface.
std::shared_ptr<StatusProber> AdaptProber(std::shared_ptr<probe::Prober> p);

// The prober's switch callback: the new server becomes the active server and the record's server
// and, in TUN mode, is offered on the migration queue without waiting (dropped when the queue
// already holds its unread requests: the session loop reads the active server at its next
// attempt anyway). Any of the three may be null.
std::function<void(const std::string&)> SwitchCallback(
    std::shared_ptr<Holder<std::string>> active, std::shared_ptr<TunnelStatus> status,
    std::shared_ptr<rt::Chan<std::string>> migrateCh, bool tunMode);

// The start-up's handle on the prober (StartupState::prober), for the discovery refresh.
struct WiredProber : ProberHandle {
  explicit WiredProber(std::shared_ptr<probe::Prober> pr) : p(std::move(pr)) {}
  std::shared_ptr<probe::Prober> p;
};

class TunnelStatus {
 public:
  TunnelStatus() = default;
  TunnelStatus(const TunnelStatus&) = delete;
  TunnelStatus& operator=(const TunnelStatus&) = delete;

  std::string Server() const { return Load(server_); }
  void SetServer(std::string s) { Store(server_, std::move(s)); }
  // "connecting", "connected" or "reconnecting"; empty until first set.
  std::string State() const { return Load(state_); }
  void SetState(std::string s) { Store(state_, std::move(s)); }
  std::string Gateway() const { return Load(gateway_); }
  void SetGateway(std::string g) { Store(gateway_, std::move(g)); }

  int64_t Reconnects() const { return reconnects_.load(); }
  void AddReconnect() { reconnects_.fetch_add(1); }

  // Set by the wake handler just before it drops a connection that predates a sleep.
  void SetWakeDrop() { wakeDrop_.store(true); }
  void ClearWakeDrop() { wakeDrop_.store(false); }
  // Read and clear in one step, so an outage is attributed to the wake exactly once.
  bool TakeWakeDrop() { return wakeDrop_.exchange(false); }

  // Unix nanoseconds of the current (or last) connection; 0 before the first.
  int64_t ConnectedAtNs() const { return connectedAt_.load(); }
  void SetConnectedAt(Time t) {
    connectedAt_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }

  // The connection whose relay is running, or null.
  std::shared_ptr<tunnel::Conn> Conn() const { return activeConn_.load(); }
  void SetConn(std::shared_ptr<tunnel::Conn> c) { activeConn_.store(std::move(c)); }

  void RequestReset() { forceReset_.store(true); }
  // Clears the request and returns whether one was pending, in one step: two requests before
  // the next loop pass cause one rebuild.
  bool TakeReset() { return forceReset_.exchange(false); }

  // Installs this record's report-frame sender on the prober, then publishes it. The record
  // must outlive the prober (the start-up keeps both for the life of the process).
  void SetProber(const std::shared_ptr<StatusProber>& p);
  std::shared_ptr<StatusProber> Prober() const { return prober_.load(); }

  // One "REPORT " control frame (0x00 "REPORT " body) on the live connection; ErrNoTunnel and
  // nothing sent when there is none.
  Error sendReportFrame(std::span<const uint8_t> body) const;

  // Pass-throughs to the prober; without one they do nothing (ReportURL gives "").
  void SetGatewayReportURL(const std::string& url);
  std::string ReportURL() const;
  void ResetReportFailures();
  void KickProbe();
  void FlushEvents(Duration timeout);
  void RecordEvent(const std::string& kind, const std::string& note);
  // Tells the prober the server is draining; false (nothing done) without a prober.
  bool ForceSwitchFrom(const std::string& server);

 private:
  using Text = std::shared_ptr<const std::string>;
  static std::string Load(const std::atomic<Text>& a) {
    Text t = a.load();
    return t ? *t : std::string();
  }
  static void Store(std::atomic<Text>& a, std::string s) {
    a.store(std::make_shared<const std::string>(std::move(s)));
  }

  std::atomic<Text> server_;
  std::atomic<Text> state_;
  std::atomic<int64_t> reconnects_{0};
  std::atomic<bool> wakeDrop_{false};
  std::atomic<int64_t> connectedAt_{0};
  std::atomic<std::shared_ptr<tunnel::Conn>> activeConn_;
  std::atomic<Text> gateway_;
  std::atomic<std::shared_ptr<StatusProber>> prober_;
  std::atomic<bool> forceReset_{false};
};

}  // namespace nv::clientapp
