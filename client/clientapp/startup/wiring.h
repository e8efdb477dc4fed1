// The concrete handles of this build, for hooks that need the package types behind the
// start-up's opaque handles.
#pragma once

#include "client/clientapp/startup/services.h"
#include "client/tlsconf/settings.h"
#include "client/transport/transport.h"

namespace nv::clientapp {

struct WiredTLS : TLSHandle {
  tlsconf::Settings settings;
};

struct WiredTransport : TransportHandle {
  explicit WiredTransport(transport::TransportPtr t) : tr(std::move(t)) {}
  transport::TransportPtr tr;
};

// The transport the start-up built (null before step 10).
inline transport::TransportPtr TransportOf(const StartupState& st) {
  auto* w = dynamic_cast<WiredTransport*>(st.transport.get());
  return w ? w->tr : nullptr;
}

}  // namespace nv::clientapp
