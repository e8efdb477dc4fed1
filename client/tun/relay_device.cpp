#include "client/tun/relay_device.h"

namespace nv::tun {

const Error& ErrDeviceClosed = Error::Sentinel("tun: device closed", ErrKind::kClosed);

RelayDevice::RelayDevice(std::shared_ptr<PacketDevice> dev) : dev_(std::move(dev)) {
  std::tie(stop_, stopFn_) = rt::WithCancel(rt::Background());
  workers_.Add(2);
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

RelayDevice::~RelayDevice() {
  Close();
  reader_.join();
  writer_.join();
}

std::shared_ptr<RelayDevice> NewRelayDevice(std::shared_ptr<PacketDevice> dev) {
  return std::make_shared<RelayDevice>(std::move(dev));
}

void RelayDevice::readLoop() {
  std::vector<uint8_t> buf(65535);
  while (!stop_->IsDone()) {
    auto r = dev_->Read(buf);
    if (r.n > 0) {
      std::vector<uint8_t> p(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (!reads_.Send(packetRead{std::move(p), {}}, stop_)) break;
    }
    if (r.err) {
      reads_.Send(packetRead{{}, r.err}, stop_);
      break;
    }
  }
  reads_.Close();
  workers_.Done();
}

void RelayDevice::writeLoop() {
  for (;;) {
    auto req = writes_.Recv(stop_);
    if (!req) break;
    Error err;
    if (req->ctx->IsDone()) {
      err = req->ctx->Err();
    } else if (stop_->IsDone()) {
      break;
    } else {
      auto r = dev_->Write(req->packet);
      err = r.err;
      if (!err && r.n < req->packet.size()) err = ErrShortWrite;
    }
    req->result->TrySend(err);
  }
  workers_.Done();
}

Result<std::vector<uint8_t>> RelayDevice::ReadPacket(const rt::ContextPtr& ctx) {
  if (ctx->IsDone()) return ctx->Err();
  if (stop_->IsDone()) return ErrDeviceClosed;
  for (;;) {
    int which = rt::WaitAny({&reads_.RecvReady(), &stop_->Done(), &ctx->Done()});
    if (which == 1) return ErrDeviceClosed;
    if (which == 2) return ctx->Err();
    if (auto item = reads_.TryRecv()) {
      if (item->err) return item->err;
      return std::move(item->packet);
    }
    if (reads_.Closed()) return ErrEOF;
  }
}

Error RelayDevice::WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) {
  if (ctx->IsDone()) return ctx->Err();
  auto result = std::make_shared<rt::Chan<Error>>(1);
  packetWrite req{ctx, std::vector<uint8_t>(packet.begin(), packet.end()), result};
  // Hand-over: gives up when the caller's context or the device stops first.
  auto [both, cancel] = rt::WithCancel(ctx);
  auto unhook = stop_->AfterFunc([c = cancel] { c(); });
  bool sent = writes_.Send(std::move(req), both);
  unhook();
  cancel();
  if (!sent) return stop_->IsDone() ? ErrDeviceClosed : ctx->Err() ? ctx->Err() : ErrDeviceClosed;
  int which = rt::WaitAny({&result->RecvReady(), &stop_->Done(), &ctx->Done()});
  if (which == 0) {
    if (auto e = result->TryRecv()) return *e;
  }
  if (auto e = result->TryRecv()) return *e;
  if (stop_->IsDone()) return ErrDeviceClosed;
  return ctx->Err();
}

Error RelayDevice::Close() {
  closeOnce_.Do([this] {
    stopFn_();
    closeErr_ = dev_->Close();
    workers_.Wait();
  });
  return closeErr_;
}

}  // namespace nv::tun
