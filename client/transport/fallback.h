// A pair of transports: a dial tries Primary first and Secondary only when it fails. A primary
// that failed for an address is not tried again for that address for a while (PrimaryHold,
// doubled for each failure in a row up to kFallbackHoldMax): meanwhile its dials go to the
// secondary at once instead of paying the primary's time limit each, as browsers mark a broken
// QUIC path. Then one dial tries the primary again; its success ends the hold.
#pragma once

#include <map>
#include <mutex>

#include "client/transport/transport.h"
#include "common/rt/clock.h"

namespace nv::transport {

inline constexpr Duration kFallbackHold = std::chrono::minutes(5);
inline constexpr Duration kFallbackHoldMax = std::chrono::hours(1);

class Fallback : public Transport {
 public:
  TransportPtr Primary;
  TransportPtr Secondary;
  // Names the pair in the log line and errors; empty means "<primary type>+<secondary type>".
  std::string Label;
  // When not empty, logged after the fall-back line: what the secondary lacks that the
  // primary has, so a reader of the log sees the protection change.
  std::string SecondaryNote;
  // How long a failed primary is left alone at first; <= 0: kFallbackHold.
  Duration PrimaryHold{0};
  rt::Clock* clock = &rt::SystemClock();

  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // Listens with the primary.
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.Fallback"; }

 private:
  struct Hold {
    Time until{};
    Duration next{0};     // the hold after the next failure
    bool trying = false;  // a dial is trying the primary again; the others do not wait for it
  };
  std::string label() const;
  std::mutex mu_;
  std::map<std::string, Hold> holds_;  // by address
};

}  // namespace nv::transport
