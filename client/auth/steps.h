// PayloadSteps: a protocol spoken in whole payloads on a sealed tunnel connection (the sign-in
// exchanges, the target frame and its answer), written as steps with no I/O of their own, so
// that a caller that blocks on each read and one that parks on an event loop between reads run
// the same protocol, never two copies of it.
//
// The owner of the connection sends what a step asks for, then, while the step says kRead,
// reads one payload and hands it to Feed. A send or a read that fails is handed to SendFailed or
// ReadFailed, which name the step that failed, as the blocking code always has.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/auth/frameconn.h"
#include "common/error.h"

namespace nv::auth {

struct PayloadStep {
  enum class Then { kRead, kDone, kFail };
  // Sent before anything else when present; an empty payload is a payload too (an empty token).
  std::optional<std::string> send;
  Then then = Then::kRead;
  Error err;  // kFail: why
};

class PayloadSteps {
 public:
  virtual ~PayloadSteps() = default;
  // The first step. Called once, before anything else.
  virtual PayloadStep Start() = 0;
  // The payload the last step's read brought.
  virtual PayloadStep Feed(std::span<const uint8_t> payload) = 0;
  // The last step's send, or its read, failed with err: the error the whole run ends with.
  virtual Error SendFailed(const Error& err) = 0;
  virtual Error ReadFailed(const Error& err) = 0;
};

// Runs steps to the end on conn, waiting for every payload: the form for a caller that has a
// thread to wait with (the TUN loop, peers, tests) and for streams that cannot park.
Error RunSteps(FrameConn& conn, PayloadSteps& steps);

}  // namespace nv::auth
