/*
 * Holds the tunnel's session record and passes prober calls on to whichever prober is set.
 * SetProber also gives the prober a way back: its report bodies come through sendReportFrame and
 * leave as control frames on the active connection. Both pointers are loaded afresh on each call,
 * so without a prober the forwarding calls do nothing and ReportURL gives an empty string.
 */
#include "client/clientapp/status.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "client/tunnel/conn.h"

namespace nv::clientapp {

const Error& ErrNoTunnel = Error::Sentinel("no tunnel");

namespace {
// Control payloads start with 0x00; the report's word keeps its trailing blank.
constexpr std::array<uint8_t, 8> kReportPrefix = {0x00, 'R', 'E', 'P', 'O', 'R', 'T', ' '};
}  // namespace

void TunnelStatus::SetConnectedAt(Time t) {
  connectedAt_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void TunnelStatus::SetProber(const std::shared_ptr<StatusProber>& p) {
  // The sender is installed before the store below publishes the prober, so nobody who loads it
  // from this record finds it without one. Null only clears the slot.
  if (p) {
    // The record lives as long as the process, so the sender may refer to it directly.
    p->SetFrameSender([this](std::span<const uint8_t> body) { return sendReportFrame(body); });
  }
  prober_.store(p);
}

Error TunnelStatus::sendReportFrame(std::span<const uint8_t> body) const {
  // The local reference keeps the connection alive through the write even if activeConn_ is
  // replaced meanwhile.
  std::shared_ptr<tunnel::Conn> c = activeConn_.load();
  if (!c) return ErrNoTunnel;
  std::vector<uint8_t> payload;
  // The prefix is 8 bytes, so a 10-byte body makes an 18-byte payload.
  payload.resize(kReportPrefix.size() + body.size());
  std::copy(kReportPrefix.begin(), kReportPrefix.end(), payload.begin());
  std::copy(body.begin(), body.end(), payload.begin() + kReportPrefix.size());
  return c->WriteFrame(payload);
}

void TunnelStatus::SetGatewayReportURL(const std::string& url) {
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

}  // namespace nv::clientapp
