// The multiplexer's server role over another listener: carriers are accepted and set up by the
// inner listener (each on its own thread), and every stream a client opens on them is handed
// out by Accept as one connection. Kind is "mux+<inner kind>".
#pragma once

#include <memory>

#include "testing/nv-testserver/listener.h"

namespace nv::testserver {

std::unique_ptr<Listener> ListenMux(std::unique_ptr<Listener> inner);

}  // namespace nv::testserver
