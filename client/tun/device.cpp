/*
 * Moves IP packets between callers and a utun interface, and opens that interface under the first
 * free name. Reads and writes go straight to the platform object with a 4-byte header split off or
 * put in front. A wait that a context can cancel also watches an eventfd, which the context's hook
 * writes; readMu_ guards that eventfd and hook, and Close takes it only after closing the
 * interface.
 */
#include "client/tun/device.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log.h"

namespace nv::tun {

// An eventfd that a context's cancellation hook writes; shared with the hook, which can outlive
// the device.
struct Device::Waker {
  int fd = -1;
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void Wake() const {
    // An eventfd takes 8-byte writes. A failed write on a full counter loses nothing, as the
    // descriptor is already readable then.
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);
  }
};

net::IoResult PacketDevice::TryReadMany(
    size_t max, const std::function<void(std::span<const uint8_t>)>& take) {
  std::vector<uint8_t> buf(65535);
  net::IoResult res;
  while (res.n < max) {
    auto r = TryRead(buf);
    // An error after the first packet is dropped here, so TryRead has to report it again on the
    // next call.
    if (r.err && res.n == 0) res.err = r.err;
    if (r.err || r.n == 0) break;
    take(std::span<const uint8_t>(buf).first(r.n));
    res.n++;
  }
  return res;
}

Device::Device(std::unique_ptr<platform::Utun> u) : u_(std::move(u)) {}

Device::~Device() {
  if (unhook_) unhook_();
}

net::IoResult Device::Read(std::span<uint8_t> buf) {
  uint8_t hdr[4];
  auto r = u_->ReadV(hdr, buf);
  // n counts the header too: 88 bytes read are an 84-byte packet. The test keeps a short or failed
  // read from wrapping below zero.
  return {r.n >= 4 ? r.n - 4 : 0, r.err};
}

// Call with readMu_ held, since it changes waker_, hooked_ and unhook_.
Error Device::armWake(const rt::ContextPtr& ctx) {
  if (!waker_) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error::FromErrno("tun read: eventfd", errno);
    waker_ = std::make_shared<Waker>();
    waker_->fd = fd;
  }
  if (hooked_ == ctx) return {};
  if (unhook_) unhook_();
  hooked_ = ctx;
  // The hook captures the shared waker and not the device, so a late call still finds an open
  // descriptor.
  unhook_ = ctx->AfterFunc([w = waker_] { w->Wake(); });
  return {};
}

net::IoResult Device::TryRead(std::span<uint8_t> buf) {
  uint8_t hdr[4];
  auto r = u_->TryReadV(hdr, buf);
  return {r.n >= 4 ? r.n - 4 : 0, r.err};
}

Error Device::WaitReadable() { return u_->WaitReadable(); }

Error Device::WaitReadable(const rt::ContextPtr& ctx) {
  std::lock_guard<std::mutex> l(readMu_);
  for (;;) {
    if (ctx->IsDone()) return ctx->Err();
    if (Error e = armWake(ctx)) return e;
    Error err = u_->WaitReadable(waker_->fd);
    // Woken by this context's hook, or by an earlier context's that fired late: drain, and
    // the check above tells which.
    if (!err.Is(platform::ErrWoken)) return err;
    // Without this the eventfd would stay readable and the loop would spin.
    waker_->Drain();
  }
}

net::IoResult Device::Write(std::span<const uint8_t> packet) { return write(packet, false); }

net::IoResult Device::WriteHeld(std::span<const uint8_t> packet) { return write(packet, true); }

net::IoResult Device::write(std::span<const uint8_t> packet, bool held) {
  if (packet.empty()) return {0, Error::New("tun write: empty packet")};
  uint32_t af;
  // The version is the top half of the first byte: 0x45 gives 4, 0x60 gives 6.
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
  // The family goes out in network byte order, so its value sits in the last byte.
  const uint8_t hdr[4] = {0, 0, 0, static_cast<uint8_t>(af)};
  auto r = held ? u_->WriteHeld(hdr, packet) : u_->WriteV(hdr, packet);
  return {r.n >= 4 ? r.n - 4 : 0, r.err};
}

Error Device::Close() {
  Error err = u_->Close();  // wakes a blocked reader first, so readMu_ comes free
  std::lock_guard<std::mutex> l(readMu_);
  if (unhook_) unhook_();
  // Cleared so that the destructor or a second Close does not run it again.
  unhook_ = nullptr;
  hooked_.reset();
  return err;
}

std::vector<std::string> deviceCandidates(const std::string& name) {
  std::vector<std::string> out = {name};
  size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') i--;
  // A name without a trailing number has no next unit, so it is the only candidate.
  if (i == name.size()) return out;
  int n = 0;
  auto [p, ec] = std::from_chars(name.data() + i, name.data() + name.size(), n);
  // A number too large for int also leaves just the name itself.
  if (ec != std::errc() || p != name.data() + name.size()) return out;
  std::string stem = name.substr(0, i);
  for (int k = 1; k <= addrRetries; k++) out.push_back(stem + std::to_string(n + k));
  return out;
}

bool isBusyErr(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Errno() == EBUSY) return true;
  }
  // Falls back to the text, in any letter case, when no error in the cause chain carries EBUSY.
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
    // Only a busy unit is worth another try; any other error ends the search and is the one
    // reported.
    if (!isBusyErr(last)) break;
  }
  return Error::WithCause(fmt::format("tun create {}: {}", name, last.Message()), last);
}

}  // namespace nv::tun
