// The multiplexer's wire format: every frame starts with a 12-byte header, multi-byte fields
// big-endian. Only data frames carry a payload (`length` bytes); for the other types `length` is
// a window increment, a ping number or a go-away reason.
//
//   offset 0 version (0) | 1 type | 2..3 flags | 4..7 stream id | 8..11 length
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace nv::mux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// Flags, a bit set.
inline constexpr uint16_t kFlagSYN = 1;  // opens a stream / ping request
inline constexpr uint16_t kFlagACK = 2;  // acknowledges an open / ping answer
inline constexpr uint16_t kFlagFIN = 4;  // half-close
inline constexpr uint16_t kFlagRST = 8;  // reset

// Go-away reasons.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtoErr = 1;
inline constexpr uint32_t kGoAwayInternalErr = 2;

struct Header {
  uint8_t version = kProtoVersion;
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);
std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);
// Fails with ErrInvalidVersion or ErrInvalidMsgType; either ends the session.
Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

// The multiplexer's errors. Texts are the wire-compatible implementation's own, so logs read
// the same on both ends.
extern const Error& ErrInvalidVersion;       // "invalid protocol version"
extern const Error& ErrInvalidMsgType;       // "invalid msg type"
extern const Error& ErrSessionShutdown;      // "session shutdown"
extern const Error& ErrStreamsExhausted;     // "streams exhausted"
extern const Error& ErrDuplicateStream;      // "duplicate stream initiated"
extern const Error& ErrRecvWindowExceeded;   // "recv window exceeded"
extern const Error& ErrUnexpectedFlag;       // "unexpected flag"
extern const Error& ErrRemoteGoAway;         // "remote end is not accepting connections"
extern const Error& ErrConnectionReset;      // "connection reset"
extern const Error& ErrConnectionWriteTimeout;  // "connection write timeout"
extern const Error& ErrKeepAliveTimeout;     // "keepalive timeout"
extern const Error& ErrGoAwayProtocol;       // "received protocol error go away"
extern const Error& ErrGoAwayInternal;       // "received internal error go away"
extern const Error& ErrGoAwayUnknown;        // "unexpected go away received"

}  // namespace nv::mux
