/*
 * Dials through a primary transport and, when that fails, through a secondary, keeping for each
 * address a hold during which the primary is skipped. Dial reads and updates the holds under mu_
 * but releases it before dialling, so a slow connect blocks no other caller. Listening uses the
 * primary alone.
 */
#include "client/transport/fallback.h"

#include <algorithm>

#include "common/gofmt.h"
#include "common/log.h"

namespace nv::transport {

std::string Fallback::label() const {
  return Label.empty() ? Primary->TypeName() + "+" + Secondary->TypeName() : Label;
}

Result<net::StreamConnPtr> Fallback::Dial(const std::string& address) {
  bool held = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = holds_.find(address); it != holds_.end()) {
      Hold& h = it->second;
      held = h.trying || clock->Now() < h.until;
      // When a hold has run out, one dial retries the primary; others arriving meanwhile see
      // trying and take the secondary.
      if (!held) h.trying = true;
    }
  }
  if (held) {
    auto second = Secondary->Dial(address);
    if (second) return second;
    return Error::WithCause(
        fmt::format("transport[{}]: secondary: {}", label(), second.error().Message()),
        second.error());
  }
  auto first = Primary->Dial(address);
  if (first) {
    std::lock_guard<std::mutex> l(mu_);
    // Forgetting the address makes a later failure start from the first hold, not a doubled one.
    holds_.erase(address);
    return first;
  }
  Duration hold;
  {
    std::lock_guard<std::mutex> l(mu_);
    Hold& h = holds_[address];
    hold = h.next > Duration::zero()
               ? h.next
               : (PrimaryHold > Duration::zero() ? PrimaryHold : kFallbackHold);
    h.until = clock->Now() + hold;
    // Holds double up to the cap: 10s, 20s, 40s. The inner max keeps a PrimaryHold above the cap
    // from shrinking.
    h.next = std::min<Duration>(hold * 2, std::max<Duration>(hold, kFallbackHoldMax));
    // Left set, this would keep the address on the secondary even after until.
    h.trying = false;
  }
  const std::string label = this->label();
  log::Printf("transport[{}]: primary failed ({}), falling back to secondary", label,
              first.error().Message());
  log::Printf(
      "transport[{}]: the secondary takes the dials to {} for {}, then the primary is "
      "tried again",
      label, address, FormatDuration(hold));
  if (!SecondaryNote.empty()) log::Printf("transport[{}]: {}", label, SecondaryNote);
  auto second = Secondary->Dial(address);
  if (second) return second;
  // Both causes stay inspectable: the primary's through the chain, the secondary's by text.
  return Error::WithCause(fmt::format("transport[{}]: primary: {}; secondary: {}", label,
                                      first.error().Message(), second.error().Message()),
                          first.error());
}

Result<std::unique_ptr<Listener>> Fallback::Listen(const std::string& address) {
  return Primary->Listen(address);
}

}  // namespace nv::transport
