// Handshake messages over the record layer: reassembly of messages that span records (or share
// one), and alert sending.
#pragma once

#include "client/tls13/record.h"

namespace nv::tls13 {

// Messages larger than this end the connection (a certificate chain is the largest message).
constexpr size_t kMaxHandshakeMsg = 1 << 18;

class HandshakeReader {
 public:
  // Appends a handshake record's payload.
  void Feed(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // Takes the next complete message (4-byte header included) when one is buffered. Returns
  // false with `fail.err` empty when more bytes are needed, or with it set on a bad length.
  bool Pop(Bytes& msg, Failure& fail);
  // True when part of a message is buffered: keys must not change then (RFC 8446 section 5.1).
  bool Pending() const { return off_ < buf_.size(); }

  // Reads records until a whole message is available. Alerts from the peer become
  // "remote error: tls: ..."; any non-handshake record is an unexpected_message. Without `wait`
  // only the record layer's buffered input is used: false with `fail` empty when the message
  // is not whole yet.
  bool Next(RecordLayer& rl, Bytes& msg, Failure& fail, bool wait = true);

 private:
  Bytes buf_;
  size_t off_ = 0;
};

// The error for an alert record's payload; `close_notify` tells whether it was one.
Error AlertRecordError(ByteView payload, bool& close_notify);

// Sends a fatal alert (or a warning-level close_notify), protected when a write key is set.
// Failures are ignored: the connection is going away.
void SendAlert(RecordLayer& rl, Alert a);
// The alert queued behind what waits to be sent, for a caller that sends it without waiting.
Error QueueAlert(RecordLayer& rl, Alert a);

}  // namespace nv::tls13
