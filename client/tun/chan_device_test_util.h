// A PacketDevice fed from a channel, for relay and relay-device tests without the kernel:
// tests push packets into `in` and find written ones in `out`.
#pragma once

#include <algorithm>
#include <vector>

#include "client/tun/device.h"
#include "common/rt/chan.h"
#include "common/rt/waitable.h"

namespace nv::tun {

class ChanDevice : public PacketDevice {
 public:
  explicit ChanDevice(Error closeResult = {}) : closeResult_(std::move(closeResult)) {}
  net::IoResult TryRead(std::span<uint8_t> buf) override {
    if (auto p = in.TryRecv()) {
      std::copy(p->begin(), p->end(), buf.begin());
      return {p->size(), {}};
    }
    return {0, in.Closed() ? ErrClosed : Error()};
  }
  Error WaitReadable(const rt::ContextPtr& ctx) override {
    rt::WaitAny({&in.RecvReady(), &ctx->Done()});
    return ctx->IsDone() ? ctx->Err() : Error();
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {0, Error::New("tun write: empty packet")};
    out.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    return {p.size(), {}};
  }
  Error Close() override {
    in.Close();
    return closeResult_;
  }
  rt::Chan<std::vector<uint8_t>> in{16}, out{16};

 private:
  Error closeResult_;
};

}  // namespace nv::tun
