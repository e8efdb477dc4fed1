/*
 * Joins the session record to the prober in both directions. Calls on the record load the current
 * prober and forward to it, while reports come back through the callback that SetProber installs,
 * which frames the body and writes it to the connection current at that moment. SwitchCallback
 * takes the prober's choice of server to the shared holder, the record and, in TUN mode, the
 * migration queue.
 */
#include "client/clientapp/api/status.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "client/tunnel/conn.h"

namespace nv::clientapp {

namespace {
// Control payloads start with 0x00; the report's word keeps its trailing blank.
constexpr std::array<uint8_t, 8> kReportPrefix = {0x00, 'R', 'E', 'P', 'O', 'R', 'T', ' '};
class ProberAdapter : public StatusProber {
 public:
  explicit ProberAdapter(std::shared_ptr<probe::Prober> p) : p_(std::move(p)) {}
  void SetFrameSender(FrameSender send) override { p_->SetFrameSender(std::move(send)); }
  void SetGatewayReportURL(const std::string& url) override { p_->SetGatewayReportURL(url); }
  std::string ReportURL() override { return p_->ReportURL(); }
  void ResetReportFailures() override { p_->ResetReportFailures(); }
  void Tick() override { p_->Kick(); }
  Error FlushEvents(Duration timeout) override {
    return p_->FlushEvents(timeout) ? Error() : ErrTimeout;
  }
  void RecordEvent(const std::string& kind, const std::string& note) override {
    p_->RecordEvent(kind, note);
  }
  std::vector<ProbeSample> LastProbes() override { return p_->LastProbes(); }
  void ForceSwitchFrom(const std::string& server) override { p_->ForceSwitchFrom(server); }
  int64_t ConsecutiveReportFailures() override { return p_->ConsecutiveReportFailures(); }

 private:
  std::shared_ptr<probe::Prober> p_;
};

}  // namespace

std::shared_ptr<StatusProber> AdaptProber(std::shared_ptr<probe::Prober> p) {
  // Null stays null, so the record takes its no-prober path instead of calling through an empty
  // adapter.
  if (!p) return nullptr;
  return std::make_shared<ProberAdapter>(std::move(p));
}

std::function<void(const std::string&)> SwitchCallback(
    std::shared_ptr<Holder<std::string>> active, std::shared_ptr<TunnelStatus> status,
    std::shared_ptr<rt::Chan<std::string>> migrateCh, bool tunMode) {
  return [active, status, migrateCh, tunMode](const std::string& server) {
    if (active) active->Store(server);
    if (status) status->SetServer(server);
    // Offered last, so whoever receives this server finds active and status already updated by the
    // same switch.
    if (tunMode && migrateCh) (void)migrateCh->TrySend(server);
  };
}

void TunnelStatus::SetProber(const std::shared_ptr<StatusProber>& p) {
  if (p) {
    // The record lives as long as the process, so the sender may refer to it directly.
    p->SetFrameSender([this](std::span<const uint8_t> body) { return sendReportFrame(body); });
  }
  // Published after the sender is installed, so a task that loads the prober finds it able to
  // report. A null p detaches the current one.
  prober_.store(p);
}

Error TunnelStatus::sendReportFrame(std::span<const uint8_t> body) const {
  // The local reference keeps the connection alive through the write, even if SetConn replaces it
  // meanwhile.
  std::shared_ptr<tunnel::Conn> c = activeConn_.load();
  if (!c) return ErrNoTunnel;
  std::vector<uint8_t> payload;
  // A two-byte body gives 8 + 2 = 10 bytes; an empty body still sends the bare prefix.
  payload.resize(kReportPrefix.size() + body.size());
  std::copy(kReportPrefix.begin(), kReportPrefix.end(), payload.begin());
  std::copy(body.begin(), body.end(), payload.begin() + kReportPrefix.size());
  return c->WriteFrame(payload);
}

void TunnelStatus::SetGatewayReportURL(const std::string& url) {
  // p holds a reference for the whole call, so a concurrent SetProber can't destroy the prober
  // under it.
  if (auto p = prober_.load()) p->SetGatewayReportURL(url);
}

std::string TunnelStatus::ReportURL() const {
  auto p = prober_.load();
  return p ? p->ReportURL() : std::string();
}

void TunnelStatus::ResetReportFailures() {
  if (auto p = prober_.load()) p->ResetReportFailures();
}

void TunnelStatus::KickProbe() {
  if (auto p = prober_.load()) p->Tick();
}

void TunnelStatus::FlushEvents(Duration timeout) {
  if (auto p = prober_.load()) (void)p->FlushEvents(timeout);
}

void TunnelStatus::RecordEvent(const std::string& kind, const std::string& note) {
  if (auto p = prober_.load()) p->RecordEvent(kind, note);
}

bool TunnelStatus::ForceSwitchFrom(const std::string& server) {
  auto p = prober_.load();
  if (!p) return false;
  p->ForceSwitchFrom(server);
  // True means the prober was told, not that it found another server.
  return true;
}

}  // namespace nv::clientapp
