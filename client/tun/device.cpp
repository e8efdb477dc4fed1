#include "client/tun/device.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log.h"

namespace nv::tun {

Device::Device(std::unique_ptr<platform::Utun> u) : u_(std::move(u)) {}

net::IoResult Device::Read(std::span<uint8_t> buf) {
  uint8_t hdr[4];
  auto r = u_->ReadV(hdr, buf);
  return {r.n >= 4 ? r.n - 4 : 0, r.err};
}

net::IoResult Device::Write(std::span<const uint8_t> packet) {
  if (packet.empty()) return {0, Error::New("tun write: empty packet")};
  uint32_t af;
  switch (packet[0] >> 4) {
    case 4:
      af = platform::kUtunAFInet;
      break;
    case 6:
      af = platform::kUtunAFInet6;
      break;
    default:
      return {0, Errorf("tun write: unknown IP version {}", packet[0] >> 4)};
  }
  const uint8_t hdr[4] = {0, 0, 0, static_cast<uint8_t>(af)};
  auto r = u_->WriteV(hdr, packet);
  return {r.n >= 4 ? r.n - 4 : 0, r.err};
}

Error Device::Close() { return u_->Close(); }

std::vector<std::string> deviceCandidates(const std::string& name) {
  std::vector<std::string> out = {name};
  size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') i--;
  if (i == name.size()) return out;
  int n = 0;
  auto [p, ec] = std::from_chars(name.data() + i, name.data() + name.size(), n);
  if (ec != std::errc() || p != name.data() + name.size()) return out;
  std::string stem = name.substr(0, i);
  for (int k = 1; k <= addrRetries; k++) out.push_back(stem + std::to_string(n + k));
  return out;
}

bool isBusyErr(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Errno() == EBUSY) return true;
  }
  std::string m = err.Message();
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m.find("resource busy") != std::string::npos;
}

Result<DevicePtr> Create(const std::string& name) {
  Error last;
  for (const auto& cand : deviceCandidates(name)) {
    auto u = platform::Utun::Open(cand);
    if (u.ok()) {
      if (cand != name) {
        log::Printf("tun: {} was busy (orphaned session?) — using {} instead", name, cand);
      }
      return std::make_shared<Device>(std::move(*u));
    }
    last = u.error();
    if (!isBusyErr(last)) break;
  }
  return Error::WithCause(fmt::format("tun create {}: {}", name, last.Message()), last);
}

}  // namespace nv::tun
