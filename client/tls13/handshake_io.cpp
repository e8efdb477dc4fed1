/*
 * Reassembles handshake messages from records and translates alerts in both directions. Next
 * alternates between Pop, which cuts one complete message from the buffer, and reading another
 * record to feed it, so a message may span records and a record may hold several messages.
 */
#include "client/tls13/handshake_io.h"

#include <array>

namespace nv::tls13 {

// A false return with no error in fail means more bytes are needed. The message keeps its 4-byte
// header: length bytes 00 01 02 mean 258, so 262 bytes are taken.
bool HandshakeReader::Pop(Bytes& msg, Failure& fail) {
  fail = {};
  size_t avail = buf_.size() - off_;
  if (avail < 4) return false;
  const uint8_t* p = buf_.data() + off_;
  size_t len = size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
  // Checked before the body has arrived, so an oversized length is refused without buffering up to
  // it.
  if (len > kMaxHandshakeMsg) {
    fail = {Alert::kUnexpectedMessage, Error::New("tls: handshake message too large")};
    return false;
  }
  if (avail < 4 + len) return false;
  msg.assign(p, p + 4 + len);
  off_ += 4 + len;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return true;
}

bool HandshakeReader::Next(RecordLayer& rl, Bytes& msg, Failure& fail, bool wait) {
  for (;;) {
    if (Pop(msg, fail)) return true;
    if (fail.err) return false;
    Record rec;
    if (!rl.Read(rec, fail, wait)) return false;
    if (rec.type == kAlertRecord) {
      bool close = false;
      // No alert is set for the reply because the peer has already ended the handshake. A
      // close_notify would otherwise surface as a plain end of stream.
      fail = {std::nullopt, AlertRecordError(rec.payload, close)};
      if (close) fail.err = Error::New("tls: connection closed by peer during handshake");
      return false;
    }
    if (rec.type != kHandshake) {
      fail = {Alert::kUnexpectedMessage, Error::New("tls: unexpected record during handshake")};
      return false;
    }
    Feed(rec.payload);
  }
}

Error AlertRecordError(ByteView payload, bool& close_notify) {
  close_notify = false;
  if (payload.size() != 2) return Error::New("tls: malformed alert");
  if (payload[1] == uint8_t(Alert::kCloseNotify)) {
    close_notify = true;
    return ErrEOF;
  }
  return RemoteAlertError(payload[1]);
}

namespace {
// The level is 1, warning, for close_notify and 2, fatal, for other alerts.
std::array<uint8_t, 2> AlertBody(Alert a) {
  return {uint8_t(a == Alert::kCloseNotify ? 1 : 2), uint8_t(a)};
}
}  // namespace

// The write result is dropped, whereas QueueAlert returns its error.
void SendAlert(RecordLayer& rl, Alert a) { (void)rl.Write(kAlertRecord, AlertBody(a)); }

Error QueueAlert(RecordLayer& rl, Alert a) { return rl.Seal(kAlertRecord, AlertBody(a)); }

}  // namespace nv::tls13
