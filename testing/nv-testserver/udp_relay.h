// The server end of a "UDP:" target: a connected UDP socket to the destination, each tunnel
// frame sent as one datagram and each datagram back as one frame.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/tunnel/conn.h"
#include "testing/nv-testserver/session.h"

namespace nv::testserver {

// Answers the target frame ("OK", the scripted refusal, or why the socket could not be made)
// and relays until either side fails; closes conn. dest is the target without its prefix.
void ServeUDPTarget(const tunnel::ConnPtr& conn, net::StreamConn& raw, const std::string& dest,
                    const SessionConfig& cfg, const std::function<void(std::string_view)>& log);

}  // namespace nv::testserver
