// StreamConn: the reliable byte stream every transport delivers (TCP, TLS, WebSocket, HTTP/2
// stream, QUIC stream, multiplexed stream, REALITY).
//
// Contract, for every implementation:
// - Read and Write may run at the same time from two threads; one Read and one Write at a time.
// - Read returns the bytes it got and, possibly together with them, an error. End of stream is
//   ErrEOF (kind kEof). Write returns how many bytes it wrote; fewer than asked means an error.
// - Deadlines are absolute (kNoDeadline clears). A deadline already past fails the next call at
//   once; a deadline set while a call is blocked applies to that call. A passed deadline gives
//   an error of kind kTimeout and leaves the connection usable.
// - Close may be called from any thread at any time and more than once; it unblocks pending
//   Read and Write calls, which then fail with an error of kind kClosed (ErrClosed). Every Close
//   returns the result of the first.
// - The caller owns the connection and closes it.
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::net {

struct Addr {
  std::string network;  // "tcp", "udp", ... ; empty for an unknown address
  std::string address;  // "host:port" with IPv6 in brackets; empty when unknown
  const std::string& String() const { return address; }
};

struct IoResult {
  size_t n = 0;
  Error err;
};

// The longest a lingering close (StreamConn::CloseLingering) keeps a stream whose peer still
// takes its last bytes.
inline constexpr std::chrono::seconds kLingerMax{60};

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> buf) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;

  // Writes the parts in order. Byte-stream transports may send them in one go (a socket sends
  // adjacent parts with one system call); message-oriented ones (WebSocket: one message per
  // write) keep one write per part, which is what this default does.
  virtual IoResult WriteParts(std::initializer_list<std::span<const uint8_t>> parts);
  // WriteParts for a number of parts known only at run time (a writer handing over several
  // frames at once), with the same contract; WriteParts' default comes here, so a byte stream
  // overrides this one to send adjacent parts together.
  virtual IoResult WriteGather(std::span<const std::span<const uint8_t>> parts);

  // Ends the sending direction (the peer reads end of stream after everything written so far)
  // and keeps the receiving one open, so a side that is done can still read what the peer had
  // in flight before it closes: closing with unread input makes a TCP stack reset the
  // connection, and the peer then loses what it had not read yet. Called once no Write is in
  // progress. The default says the transport cannot do this; the caller then just closes.
  virtual Error CloseWrite();
  // Ends the stream at once for a caller that gives up on it (its own client has gone): what is
  // not yet sent is dropped and, where the protocol can say so, the peer learns the stream was
  // abandoned rather than finished, so it can let go of what it holds for it at once. The
  // default is Close.
  virtual Error Abort() { return Close(); }
  // Ends the stream as cut short: what is not yet sent is dropped and the peer reads an error
  // (a TCP reset), never an end of stream, so that it cannot take what it got for the whole.
  // The default is Abort.
  virtual Error Reset() { return Abort(); }
  // While on, the stream is cut as Reset cuts it should the process end with it still open (a
  // signal, a crash); Close and CloseLingering turn it off first, so they still end it cleanly.
  // The default does nothing (a stream whose end does not outlive the process).
  virtual void CutIfLeftOpen(bool on) { (void)on; }
  // Closes as Close does for every caller, but lets the peer read to the end first: the sending
  // direction ends at once (the peer reads end of stream after everything written), and the
  // transport is let go only once the peer has ended its own direction, or `limit` after this
  // side's last byte was taken by the peer (or at the latest kLingerMax), whatever the peer
  // sends meanwhile read and dropped. A TCP stack that closes with input unread, or that
  // receives input after closing, resets the connection, and a reset makes the peer drop what
  // it has not read yet: the end of what this side sent last. No thread waits for the peer;
  // this returns at once. While many lingering closes wait already (a share of the descriptor
  // limit), the close is abrupt instead: peers decide how long each one lasts. The default (a stream that cannot half-close, or whose end is a
  // message of its own protocol) is Close.
  virtual Error CloseLingering(std::chrono::milliseconds limit) {
    (void)limit;
    return Close();
  }

  // Blocks until a Read would not block: data or end of stream has come, the connection failed
  // or was closed, or the read deadline passed; the Read that follows tells which. Lets a reader
  // that waits for a long time hold no buffer meanwhile. Counts as a Read for the one-reader
  // rule. The default returns at once and the Read then blocks by itself; wrappers that change
  // what Read returns do not forward it unless they say so.
  virtual Error WaitReadable() { return {}; }

  // WaitReadable without a thread: returns at once, and later calls ready once, from another
  // thread, when WaitReadable would have returned (input, end of stream, failure, Close; a read
  // deadline set meanwhile also calls it). False when the stream cannot wait this way (the
  // default, and while a read deadline is set): ready is then never called and the caller
  // waits by itself. Counts as a Read in progress until ready has been called.
  virtual bool NotifyReadable(std::function<void()> ready) {
    (void)ready;
    return false;
  }

  // What an input sink (NotifyInput) did with the bytes it was offered: it took the first
  // `taken` of them (consumed: no Read returns them), and whether the waiter must be called now
  // (wake), as it is whenever bytes are left.
  struct SinkResult {
    size_t taken = 0;
    bool wake = false;
  };
  using InputSink = std::function<SinkResult(std::span<const uint8_t>)>;
  // NotifyReadable for a waiter that would only read what comes and hand it on somewhere that
  // takes it without waiting: while it waits, input that arrives with nothing buffered before
  // it is first offered to sink, on the thread that receives it, so that the waiter need not be
  // woken for it. What sink leaves is kept for Read and ready is called, as it is for anything
  // NotifyReadable would call it for. sink goes when ready is called and on Close, and never
  // runs after either; it must not wait, and must not call into this stream. The default
  // offers nothing to sink.
  virtual bool NotifyInput(std::function<void()> ready, InputSink sink) {
    (void)sink;
    return NotifyReadable(std::move(ready));
  }
  // Whether NotifyInput offers input to its sink (false: the default).
  virtual bool OffersInput() const { return false; }

  // For a stream that grants its peer a window of its own (a multiplexed stream): what the peer
  // may send before this side grants anything. 0: the stream grants nothing itself (the
  // default), the kernel's buffers stand for its window.
  virtual size_t FirstWindow() const { return 0; }
  // For a consumer that passes input on to somewhere that may fall behind (a local client that
  // reads slowly): room() tells how many bytes it can take now. A stream with a window of its
  // own then grants the peer no more than that room and a small reserve beyond what it holds,
  // so a consumer that does not keep up leaves the rest with the peer instead of in this
  // process. Only the first window, which the peer may fill unasked, is not bounded by it: the
  // consumer takes that much (FirstWindow). Set by the reader's side before it reads; a stream
  // may call room() from whichever thread grants (QUIC: the reader's only). The default does
  // nothing.
  virtual void LimitInput(std::function<size_t()> room) { (void)room; }

  // Writes what the stream takes now without waiting for room: with no error, n may fall short
  // of buf.size() when the stream is full. The default writes everything, waiting as Write does.
  virtual IoResult TryWrite(std::span<const uint8_t> buf) { return Write(buf); }
  // Whether TryWrite is the stream's own: it takes what there is room for now, stopping at any
  // byte (a byte stream), so a writer may hand it what it would have written in parts as one
  // buffer and send the rest on once NotifyWritable says there is room. The default (false):
  // TryWrite waits as Write does, and a stream that keeps one message per write (WebSocket) must
  // be written part by part.
  virtual bool WritesWithoutWaiting() const { return false; }
  // For a stream that keeps one message per write (WebSocket): whether its TryWrite never waits
  // for room and takes either all of buf, as one message, or none of it (0 bytes, no error:
  // output it took before still waits for the carrier). A writer hands it one part at a time,
  // as it would to Write, and hands the rest on once NotifyWritable says there is room.
  virtual bool WritesMessagesWithoutWaiting() const { return false; }

  // Whether a TryWrite would take bytes (or fail) within `wait`. The default does not wait.
  virtual bool WritableWithin(std::chrono::milliseconds wait) {
    (void)wait;
    return true;
  }

  // WritableWithin without a thread: returns at once, and later calls ready once, from another
  // thread, when the stream has room again (or failed, or was closed; a write deadline set
  // meanwhile also calls it). False when the stream cannot wait this way (the default, and while
  // a write deadline is set): ready is then never called and the caller waits by itself.
  virtual bool NotifyWritable(std::function<void()> ready) {
    (void)ready;
    return false;
  }

  // Calls failed once, from another thread, when the peer resets the connection, whatever the
  // reader and the writer are doing (a writer blocked elsewhere never reads that its source has
  // gone). Close drops it uncalled, though a call already under way may end after Close has
  // returned. False when the stream cannot watch for this (the default): failed is then never
  // called, and dropped at once.
  virtual bool NotifyFailed(std::function<void()> failed) {
    (void)failed;
    return false;
  }

  // Reads what has come without waiting, for a reader on an event loop (the process-wide
  // watch): n == 0 with no error when nothing more can be taken now (the reader then parks
  // with NotifyReadable, which wakes it for more, or says it cannot park, when what is held
  // needs a read that may wait). End of stream and failures are as Read gives them. Only where
  // ReadsWithoutWaiting says so; the default is Read, which may wait.
  virtual IoResult TryRead(std::span<uint8_t> buf) { return Read(buf); }
  // Whether TryRead never waits (a socket, a framing over one that takes only whole units of
  // its own out of what has come).
  virtual bool ReadsWithoutWaiting() const { return false; }
  // Whether Close (and Abort) return without waiting on anyone: nothing queued that a close
  // would first send, waiting for room. The default says it may wait.
  virtual bool ClosesWithoutWaiting() { return false; }

  // Whether a Read now would find input without waiting. A caller that holds work back while
  // more input follows (joining packets into one write) asks before it reads; the default
  // "no" makes it finish that work at once.
  virtual bool ReadPending() { return false; }

  // Whether input comes within `wait`: true as soon as a Read would not block (input, end of
  // stream, failure or Close), false when the time ran out. Lets a reader that would give its
  // thread up while the stream is quiet keep it through the short gaps of a live stream. The
  // default does not wait.
  virtual bool ReadableWithin(std::chrono::milliseconds wait) {
    (void)wait;
    return ReadPending();
  }

  // Whether ReadableWithin and WaitReadable really wait for input. The defaults return at once
  // ("go and read"), so a reader that would do something before a long wait learns here that it
  // cannot tell a quiet stream from a live one.
  virtual bool WaitsForInput() const { return false; }
};

using StreamConnPtr = std::shared_ptr<StreamConn>;

// A StreamConn that passes every call, WriteParts included, to an inner one: wrappers derive
// from it and override only what they change (usually Close).
class ForwardingConn : public StreamConn {
 public:
  explicit ForwardingConn(StreamConnPtr inner) : inner_(std::move(inner)) {}
  IoResult Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  IoResult Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  IoResult WriteParts(std::initializer_list<std::span<const uint8_t>> parts) override {
    return inner_->WriteParts(parts);
  }
  IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    return inner_->WriteGather(parts);
  }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error Abort() override { return inner_->Abort(); }
  void CutIfLeftOpen(bool on) override { inner_->CutIfLeftOpen(on); }
  bool ReadPending() override { return inner_->ReadPending(); }
  bool NotifyFailed(std::function<void()> failed) override {
    return inner_->NotifyFailed(std::move(failed));
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }

 protected:
  const StreamConnPtr inner_;
};

// Reads exactly buf.size() bytes. A stream that ends before the first byte gives ErrEOF, one that
// ends part way gives ErrUnexpectedEOF; other errors are returned as they are.
IoResult ReadFull(StreamConn& c, std::span<uint8_t> buf);
// Writes all of buf, looping over short writes that carry no error.
IoResult WriteAll(StreamConn& c, std::span<const uint8_t> buf);
// The parts as one span when each starts where the one before it ends (empty parts skipped;
// none at all gives an empty span), nullopt when they are scattered. A stream that frames what
// it is given (HTTP/2, the multiplexer) sends adjacent parts, a frame header and its body, as
// one write instead of one tiny frame for the header.
std::optional<std::span<const uint8_t>> Adjacent(std::span<const std::span<const uint8_t>> parts);

}  // namespace nv::net
