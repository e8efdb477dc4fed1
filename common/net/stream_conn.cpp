/*
 * Default write paths and exact-length helpers for byte streams, built on the virtual Read and
 * Write. WriteParts goes through WriteGather, which hands the parts one after another to WriteAll.
 * Counts stay exact on failure, so a caller knows how much went through.
 */
#include "common/net/stream_conn.h"

namespace nv::net {

IoResult ReadFull(StreamConn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = c.Read(buf.subspan(got));
    got += r.n;
    if (r.err) {
      // An error that comes with the last byte is dropped: 4 of 4 bytes plus end of stream is a
      // success.
      if (got >= buf.size()) return {got, Error()};
      if (r.err.IsKind(ErrKind::kEof)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, r.err};
    }
  }
  return {got, Error()};
}

Error StreamConn::CloseWrite() { return Error::New("half-close not supported"); }

IoResult StreamConn::WriteParts(std::initializer_list<std::span<const uint8_t>> parts) {
  return WriteGather(std::span<const std::span<const uint8_t>>(parts.begin(), parts.size()));
}

IoResult StreamConn::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (auto part : parts) {
    // An empty part causes no Write call at all.
    IoResult r = WriteAll(*this, part);
    total += r.n;
    if (r.err) return {total, r.err};
  }
  return {total, Error()};
}

std::optional<std::span<const uint8_t>> Adjacent(std::span<const std::span<const uint8_t>> parts) {
  const uint8_t* start = nullptr;
  size_t len = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!start) {
      start = part.data();
    } else if (part.data() != start + len) {
      return std::nullopt;
    }
    len += part.size();
  }
  return std::span<const uint8_t>(start, len);
}

IoResult WriteAll(StreamConn& c, std::span<const uint8_t> buf) {
  size_t put = 0;
  while (put < buf.size()) {
    IoResult r = c.Write(buf.subspan(put));
    put += r.n;
    if (r.err) return {put, r.err};
    // Without this, a stream that takes nothing and reports no error would loop here forever.
    if (r.n == 0) return {put, ErrShortWrite};
  }
  return {put, Error()};
}

}  // namespace nv::net
