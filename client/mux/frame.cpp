/*
 * Converts a Header to its 12-byte wire form and back, and defines the errors the multiplexer
 * reports. Encoding cannot fail and checks nothing. Decoding refuses a bad version or type byte
 * before it builds a Header, and passes flags, stream id and length on as they came. No state is
 * kept between calls.
 */
#include "client/mux/frame.h"

namespace nv::mux {

const Error& ErrInvalidVersion = Error::Sentinel("invalid protocol version");
const Error& ErrInvalidMsgType = Error::Sentinel("invalid msg type");
const Error& ErrSessionShutdown = Error::Sentinel("session shutdown", ErrKind::kClosed);
const Error& ErrStreamsExhausted = Error::Sentinel("streams exhausted");
const Error& ErrDuplicateStream = Error::Sentinel("duplicate stream initiated");
const Error& ErrRecvWindowExceeded = Error::Sentinel("recv window exceeded");
const Error& ErrUnexpectedFlag = Error::Sentinel("unexpected flag");
const Error& ErrRemoteGoAway = Error::Sentinel("remote end is not accepting connections");
const Error& ErrConnectionReset = Error::Sentinel("connection reset");
const Error& ErrConnectionWriteTimeout =
    Error::Sentinel("connection write timeout", ErrKind::kTimeout);
const Error& ErrKeepAliveTimeout = Error::Sentinel("keepalive timeout", ErrKind::kTimeout);
const Error& ErrGoAwayProtocol = Error::Sentinel("received protocol error go away");
const Error& ErrGoAwayInternal = Error::Sentinel("received internal error go away");
const Error& ErrGoAwayUnknown = Error::Sentinel("unexpected go away received");

namespace {
// Shifts make the byte order independent of the host: 1500 (0x05dc) is stored as 5, 220.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to unsigned first; promoted to int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  Put16(&out[2], h.flags);
  Put32(&out[4], h.stream_id);
  Put32(&out[8], h.length);
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  EncodeHeader(h, std::span<uint8_t, kHeaderSize>(out));
  return out;
}

Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  // Checked before the type, so a header with both bytes wrong reports ErrInvalidVersion.
  if (in[0] != kProtoVersion) return ErrInvalidVersion;
  // Relies on kGoAway being the highest Type: 4 to 255 are refused here, so the cast below yields
  // only named values.
  if (in[1] > static_cast<uint8_t>(Type::kGoAway)) return ErrInvalidMsgType;
  Header h;
  h.version = in[0];
  h.type = static_cast<Type>(in[1]);
  h.flags = Get16(&in[2]);
  h.stream_id = Get32(&in[4]);
  h.length = Get32(&in[8]);
  return h;
}

}  // namespace nv::mux
