// A pair of transports: every dial tries Primary first and Secondary only when it fails.
// Nothing is remembered between dials, so a recovered primary is used again at once.
#pragma once

#include "client/transport/transport.h"

namespace nv::transport {

class Fallback : public Transport {
 public:
  TransportPtr Primary;
  TransportPtr Secondary;
  // Names the pair in the log line and errors; empty means "<primary type>+<secondary type>".
  std::string Label;
  // When not empty, logged after the fall-back line: what the secondary lacks that the
  // primary has, so a reader of the log sees the protection change.
  std::string SecondaryNote;

  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // Listens with the primary.
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.Fallback"; }
};

}  // namespace nv::transport
