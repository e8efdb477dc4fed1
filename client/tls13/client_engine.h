// The client's handshake as a machine that never touches the carrier: its input is whatever a
// driver has read into the record layer's buffer, its output records queued on the record layer
// for the driver to send. Each Advance goes as far as the buffered input allows and says what
// it needs next, so one implementation serves the blocking driver (which reads and writes on
// the calling thread) and the one whose turns park on the carrier's readiness.
#pragma once

#include <memory>

#include "client/tls13/client.h"

namespace nv::tls13 {

class ClientEngine {
 public:
  enum class Want {
    kInput,   // more from the carrier (after the queued records went out)
    kDone,    // the queued records go out, then TakeConn
    kFailed,  // error(); a fatal alert is queued when the fault was the peer's
  };

  ClientEngine(net::StreamConnPtr raw, ClientConfig cfg);
  ~ClientEngine();

  Want Advance();
  RecordLayer& records();
  const Error& error() const;
  // The established connection, once, after kDone.
  std::shared_ptr<TlsConn> TakeConn();

 private:
  class Steps;
  std::unique_ptr<Steps> steps_;
};

}  // namespace nv::tls13
