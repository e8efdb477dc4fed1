#include "client/tun/relay_device.h"

#include <utility>

namespace nv::tun {

const Error& ErrDeviceClosed = Error::Sentinel("tun: device closed", ErrKind::kClosed);

RelayDevice::RelayDevice(std::shared_ptr<PacketDevice> dev) : dev_(std::move(dev)) {}

RelayDevice::~RelayDevice() { Close(); }

std::shared_ptr<RelayDevice> NewRelayDevice(std::shared_ptr<PacketDevice> dev) {
  return std::make_shared<RelayDevice>(std::move(dev));
}

Result<std::vector<uint8_t>> RelayDevice::ReadPacket(const rt::ContextPtr& ctx) {
  std::vector<std::vector<uint8_t>> one;
  auto n = ReadPackets(ctx, one, 1);
  if (!n.ok()) return n.error();
  return std::move(one[0]);
}

Result<size_t> RelayDevice::ReadPackets(const rt::ContextPtr& ctx,
                                        std::vector<std::vector<uint8_t>>& out, size_t max) {
  if (ctx->IsDone()) return ctx->Err();
  if (closed_.load(std::memory_order_acquire)) return ErrDeviceClosed;
  std::lock_guard<std::mutex> l(readMu_);
  if (readFailed_) return ErrEOF;
  size_t n = 0;
  auto take = [&](std::span<const uint8_t> p) {
    if (out.size() <= n) out.emplace_back();
    out[n++].assign(p.begin(), p.end());
  };
  for (;;) {
    // Queued packets first: under load the queue is seldom empty and the wait costs a call.
    // After a read that found the queue empty, a lone packet's next read would find it empty
    // again: the wait comes first then.
    net::IoResult r;
    if (!std::exchange(drained_, false)) {
      r = dev_->TryReadMany(max, take);
      // What was read goes out first; an error, if it stays, comes with the next call.
      if (n > 0) {
        drained_ = n < max;
        return n;
      }
    }
    if (!r.err) r.err = dev_->WaitReadable(ctx);
    if (!r.err) continue;
    if (closed_.load(std::memory_order_acquire)) return ErrDeviceClosed;
    if (ctx->IsDone()) return ctx->Err();
    readFailed_ = true;
    return r.err;
  }
}

Error RelayDevice::WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) {
  return write(ctx, packet, false);
}

Error RelayDevice::WritePacketHeld(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) {
  return write(ctx, packet, true);
}

Error RelayDevice::Flush() {
  if (closed_.load(std::memory_order_acquire)) return ErrDeviceClosed;
  Error err = dev_->Flush();
  return err && closed_.load(std::memory_order_acquire) ? ErrDeviceClosed : err;
}

Error RelayDevice::write(const rt::ContextPtr& ctx, std::span<const uint8_t> packet, bool held) {
  if (ctx->IsDone()) return ctx->Err();
  if (closed_.load(std::memory_order_acquire)) return ErrDeviceClosed;
  auto r = held ? dev_->WriteHeld(packet) : dev_->Write(packet);
  if (r.err) return closed_.load(std::memory_order_acquire) ? ErrDeviceClosed : r.err;
  if (r.n < packet.size()) return ErrShortWrite;
  return {};
}

Error RelayDevice::Close() {
  closeOnce_.Do([this] {
    closed_.store(true, std::memory_order_release);
    closeErr_ = dev_->Close();
  });
  return closeErr_;
}

}  // namespace nv::tun
