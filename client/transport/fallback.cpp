#include "client/transport/fallback.h"

#include "common/log.h"

namespace nv::transport {

Result<net::StreamConnPtr> Fallback::Dial(const std::string& address) {
  auto first = Primary->Dial(address);
  if (first) return first;
  std::string label = Label.empty() ? Primary->TypeName() + "+" + Secondary->TypeName() : Label;
  log::Printf("transport[{}]: primary failed ({}), falling back to secondary", label,
              first.error().Message());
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
