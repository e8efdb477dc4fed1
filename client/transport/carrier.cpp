#include "client/transport/carrier.h"

#include <utility>

#include "client/transport/resolve.h"
#include "client/transport/tcp.h"
#include "common/net/socket.h"

namespace nv::transport {

Carrier::Carrier(Carrier&& o) noexcept
    : conn(std::move(o.conn)), limit(std::move(o.limit)), cancel(std::exchange(o.cancel, nullptr)) {}

Carrier& Carrier::operator=(Carrier&& o) noexcept {
  if (this != &o) {
    if (cancel) cancel();
    conn = std::move(o.conn);
    limit = std::move(o.limit);
    cancel = std::exchange(o.cancel, nullptr);
  }
  return *this;
}

Carrier::~Carrier() {
  if (cancel) cancel();
}

Result<Carrier> DialCarrier(const CarrierOptions& opts) {
  // Resolution runs before the limit starts, under its own limits.
  std::string target = opts.resolve == Resolution::kHost ? resolveAddr(opts.address) : opts.address;
  rt::Clock& clk = opts.clock ? *opts.clock : rt::SystemClock();
  rt::ContextPtr parent = opts.ctx ? opts.ctx : rt::Background();
  Carrier c;
  // Without a limit of its own the carrier runs under the caller's: a child context would
  // take its deadline on the system clock, whatever clock the caller's runs on.
  if (opts.limit > Duration::zero()) {
    std::tie(c.limit, c.cancel) = rt::WithTimeout(parent, opts.limit, clk);
  } else {
    c.limit = parent;
  }

  auto platform = net::DialPlatform(opts.dial, opts.protect, target);
  if (!platform) return platform.error();
  if (*platform) {
    c.conn = std::move(*platform);
    if (opts.keepalive > Duration::zero()) setKeepalive(*c.conn);
  } else {
    net::DialOptions d;
    d.control = protectControl(opts.protect);
    d.keepalive_period = opts.keepalive;
    auto r = net::DialTCP(target, c.limit, d);
    if (!r) return r.error();
    c.conn = std::move(*r);
  }
  // A connect that finished just as the limit ran out still counts as too late.
  if (c.limit->IsDone()) {
    c.conn->Close();
    return c.limit->Err();
  }
  return c;
}

}  // namespace nv::transport
