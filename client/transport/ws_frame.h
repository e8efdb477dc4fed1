// The RFC 6455 frame layer over any StreamConn, for both ends: the client masks what it sends
// and refuses masked frames, the server the reverse. Messages are streamed: a reader sees a
// message's payload as it arrives, however large, and never buffers a whole message.
//
// Threading: one reader thread (NextMessage/ReadPayload) and any number of writers. Writers are
// serialised by an internal lock, which the reader also takes to answer a ping or a close, so
// control frames never land inside a data frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/carrier_output.h"
#include "common/net/stream_conn.h"

namespace nv::transport {

enum class WsRole { kClient, kServer };

inline constexpr uint8_t kWsOpContinuation = 0x0;
inline constexpr uint8_t kWsOpText = 0x1;
inline constexpr uint8_t kWsOpBinary = 0x2;
inline constexpr uint8_t kWsOpClose = 0x8;
inline constexpr uint8_t kWsOpPing = 0x9;
inline constexpr uint8_t kWsOpPong = 0xA;

// The text of a close frame's code the way WebSocket libraries print it:
// "websocket: close 1000 (normal)", with ": reason" when the peer gave one.
std::string WsCloseText(int code, std::string_view reason);

class WsFramer {
 public:
  // `leftover`: bytes already read from raw past the opening handshake; they come first.
  WsFramer(net::StreamConnPtr raw, WsRole role, std::string leftover = {});

  // Reader: waits for the first frame of the next data message (text or binary alike),
  // answering pings and skipping pongs on the way. A close frame is answered and comes back as
  // an error with WsCloseText; a protocol violation as "websocket: ..." text.
  Error NextMessage();
  // Reader: up to buf.size() payload bytes of the current message. At the end of the message
  // it returns 0 bytes with *end set (and the next call needs NextMessage first).
  net::IoResult ReadPayload(std::span<uint8_t> buf, bool* end);

  // Writer: the whole of data as one message in one frame.
  Error WriteMessage(uint8_t opcode, std::span<const uint8_t> data);
  // Writer: each non-empty part as one message, as that many WriteMessage calls would send
  // them, but with one write to raw where they fit a chunk together (a tunnel frame's header and
  // body: two messages, one system call).
  Error WriteMessages(uint8_t opcode, std::span<const std::span<const uint8_t>> parts);
  // Writer: the same without waiting for room. The message is taken whole (n = data.size())
  // or, while a message taken before still waits for the carrier, not at all (n = 0). What the
  // carrier has no room for is sent on by its readiness, owner (the connection) kept alive for
  // that; where the carrier cannot be watched the rest is written here, waiting.
  net::IoResult TryWriteMessage(uint8_t opcode, std::span<const uint8_t> data,
                                std::weak_ptr<void> owner);
  // Writer: NotifyWritable for the connection: ready is called once a message taken before has
  // gone to the carrier (or the carrier has room, or failed, or closed).
  bool NotifyWritable(std::weak_ptr<void> owner, std::function<void()> ready);
  // Writer: whether a message taken before still waits for the carrier.
  bool OutputPending();
  // Before the carrier closes: a write under way and a message taken before go out, waiting at
  // most limit, then close_carrier closes the carrier (CarrierOutput::SendBeforeClose: where the
  // carrier closes without waiting, a worker finishes what the lock's holder or a full carrier
  // leaves, keep held alive until then; true when a worker took it over, false: the caller
  // closes the carrier now). With break_off (a write past its deadline), a write under way is
  // broken off instead: the close skips this.
  bool FlushBeforeClose(std::chrono::milliseconds limit, bool break_off,
                        std::function<void()> close_carrier, std::shared_ptr<void> keep);

  // What the reader holds, as the next read would find it.
  enum class Held {
    kWanting,  // nothing, or part of a frame's header: a read needs more input from raw
    kReady,    // payload, or a whole header (with a control frame's body): a read goes on
    kAnswer,   // a whole ping or close, which a read answers (a write that may wait)
  };
  Held Holds() const;
  // Reader: while on, NextMessage and ReadPayload never wait. They read from raw with TryRead
  // (which must not wait either) and take a frame's header only once it has come whole, and a
  // control frame with its body; short of that, or at a ping or a close (whose answer may
  // wait), they stop with ErrNotYet, holding what came for the next call. Whatever comes with
  // an end or a failure is taken first, so the error comes where a waiting read would meet it.
  void set_trying(bool on) { trying_ = on; }
  static const Error& ErrNotYet;

  // Reader: bytes read from raw and not parsed yet.
  bool Buffered() const { return rpos_ < rend_; }
  // Reader: how many payload bytes the reader wants now. Small reads from raw (headers, small
  // payloads) take that much and a little more, not a whole buffer's worth: a reader that
  // wants little leaves the rest in the carrier.
  void set_read_want(size_t n) { read_want_ = n; }
  // Reader: gives back the read buffer when it holds nothing, and the write buffer when no
  // write is under way (the connection waits).
  void ReleaseIdle();
  // Bytes of buffer held now. Reader, with no write under way.
  size_t BufferBytes() const { return rcap_ + wbuf_.capacity() + out_.capacity(); }

  net::StreamConn& raw() { return *raw_; }
  const net::StreamConnPtr& raw_ptr() const { return raw_; }

 private:
  struct Header {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t mask[4] = {};
    uint64_t len = 0;
  };
  Error ReadHeader(Header& h);
  // Handles a control frame whose header was just read. Ok means go on reading.
  Error HandleControl(const Header& h);
  Error ReadExact(uint8_t* p, size_t n);
  net::IoResult ReadSome(uint8_t* p, size_t n);
  // One read from raw: TryRead while trying; a failure TakeUnit held back comes first.
  net::IoResult Pull(std::span<uint8_t> buf);
  // While trying, before a header: reads what has come until the next unit (header, and a
  // control frame's body) is held whole.
  Held TakeUnit();
  Error WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> data);
  Error WriteFrameWaiting(uint8_t opcode, std::span<const uint8_t> data);
  // A frame TryWriteMessage left for the carrier, sent whole (waiting) before any other; the
  // write lock held.
  Error SendLeftLocked();
  // WriteMessages' parts, `total` bytes in all, in one write; the write lock held.
  Error WriteGatheredLocked(uint8_t opcode, std::span<const std::span<const uint8_t>> parts,
                            size_t total);
  // A frame header for a payload of len bytes, masking key included for a client; its size.
  // False with *err when no key could be drawn.
  size_t HeaderFor(uint8_t opcode, uint64_t len, uint8_t head[14], uint8_t key[4], Error* err);
  // Sends what the carrier takes now of out_; true when some is left and nothing failed.
  bool SendOutLocked();

  net::StreamConnPtr raw_;
  WsRole role_;

  // Reader state.
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rcap_ = 0;
  size_t rpos_ = 0, rend_ = 0;
  size_t read_want_;
  bool in_message_ = false;
  bool frame_fin_ = false;
  uint64_t frame_left_ = 0;
  bool frame_masked_ = false;
  uint8_t frame_mask_[4] = {};
  uint64_t frame_off_ = 0;
  bool trying_ = false;
  Error held_err_;  // what raw failed with while TakeUnit read ahead of the parse

  // Writer state, under wmu_.
  std::vector<uint8_t> wbuf_;
  // out_[out_at_, end): a frame TryWriteMessage took that the carrier has not taken yet; every
  // write sends it on first.
  std::vector<uint8_t> out_;
  size_t out_at_ = 0;
  Error out_err_;  // the carrier failed while sending out_ on by itself
  bool close_sent_ = false;
  // A writer holds the lock while it waits for the carrier (the write watchdog's close breaks
  // it off).
  std::atomic<bool> waiting_{false};
  // The write lock; also sends out_ on as the carrier makes room.
  net::CarrierOutput wmu_{*raw_, [this] { return SendOutLocked(); }};
};

}  // namespace nv::transport
