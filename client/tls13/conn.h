// TlsConn: an established TLS 1.3 connection as a StreamConn.
//
// Threading: one Read and one Write may run at the same time. The reader owns the read half of
// the record layer; every record written (application data, a KeyUpdate answer, alerts) goes
// through the write lock. Close sends close_notify when no write is in progress, then closes the
// raw connection, which unblocks both halves.
// Deadlines are those of the raw connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/tls13/certs.h"
#include "client/tls13/client_hello.h"
#include "client/tls13/handshake_io.h"
#include "common/net/carrier_output.h"

namespace nv::tls13 {

// What the handshake settled.
struct ConnectionInfo {
  uint16_t version = 0x0304;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  uint16_t signature_scheme = 0;
  bool did_hello_retry = false;
  std::string alpn;                      // negotiated protocol, empty when none
  std::string server_name;               // SNI as sent (client) or received (server)
  std::vector<Bytes> peer_certificates;  // DER, leaf first
};

class TlsConn : public net::StreamConn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(std::unique_ptr<RecordLayer> rl, const CipherSuite& suite, bool is_client,
          ConnectionInfo info);
  ~TlsConn() override;

  net::IoResult Read(std::span<uint8_t> buf) override { return ReadSome(buf, true); }
  // Over a carrier that is read without waiting (a socket): the records that have come whole,
  // as far as the carrier has them now.
  net::IoResult TryRead(std::span<uint8_t> buf) override { return ReadSome(buf, false); }
  bool ReadsWithoutWaiting() const override { return rl_->raw_ptr()->ReadsWithoutWaiting(); }
  // The alert goes to the carrier as far as it has room now; a carrier without room for it has
  // a worker send it (the carrier closed after it) instead of the closer waiting.
  bool ClosesWithoutWaiting() const override {
    const net::StreamConnPtr& raw = rl_->raw_ptr();
    return raw->ClosesWithoutWaiting() && raw->WritesWithoutWaiting();
  }
  net::IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override { return CloseWith(std::nullopt); }
  // close_notify as Close sends it, then the carrier's lingering close.
  Error CloseLingering(std::chrono::milliseconds limit) override { return CloseWith(limit); }
  net::Addr LocalAddr() const override { return rl_->raw_ptr()->LocalAddr(); }
  net::Addr RemoteAddr() const override { return rl_->raw_ptr()->RemoteAddr(); }
  Error SetDeadline(Time t) override { return rl_->raw().SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return rl_->raw().SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return rl_->raw().SetWriteDeadline(t); }
  // Waiting for input is the carrier's: a quiet connection holds no thread where the carrier
  // can be watched. A whole record already taken in counts as input; part of one does not,
  // and its rest is waited for on the carrier like any input.
  bool WaitsForInput() const override { return rl_->raw_ptr()->WaitsForInput(); }
  bool ReadPending() override { return InputReady() || rl_->raw().ReadPending(); }
  bool ReadableWithin(std::chrono::milliseconds wait) override {
    return InputReady() || rl_->raw().ReadableWithin(wait);
  }
  Error WaitReadable() override { return InputReady() ? Error() : rl_->raw().WaitReadable(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return !InputReady() && WatchCarrier(std::make_shared<std::function<void()>>(std::move(ready)));
  }
  // Writing without waiting: the records of what is taken go to the carrier as far as it has
  // room, and the rest of them is sent on by the carrier's readiness; the next records are
  // made only once those have gone.
  net::IoResult TryWrite(std::span<const uint8_t> buf) override;
  bool WritesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds wait) override {
    return rl_->raw().WritableWithin(wait);
  }
  bool NotifyWritable(std::function<void()> ready) override;

  const ConnectionInfo& Info() const { return info_; }
  // Bytes of buffer the connection holds now, read and write side together.
  size_t BufferBytes();
  // Sends a KeyUpdate and switches the write key; with `request_peer` the peer must answer
  // with its own.
  Error SendKeyUpdate(bool request_peer);

 private:
  Error CloseWith(std::optional<std::chrono::milliseconds> linger);
  // The part of the close a carrier without room leaves: a worker sends the rest of the alert
  // and closes the carrier. False when no worker can (the caller closes the carrier now).
  // alert: the close could not take the write lock, so the alert is still to be sent.
  bool FinishCloseLater(std::optional<std::chrono::milliseconds> linger, bool alert);
  // Read, and with `wait` false TryRead.
  net::IoResult ReadSome(std::span<uint8_t> buf, bool wait);
  // Handles one post-handshake handshake message; false with `fail` set on a protocol error.
  bool HandlePostHandshake(ByteView msg, Failure& fail);
  Error FailRead(const Failure& f);
  // Watches the carrier for NotifyReadable: what comes is taken in on the watch's thread, and
  // ready is called only once a whole record is there (a session ticket is one: the Read that
  // follows reads on, as it would have).
  bool WatchCarrier(std::shared_ptr<std::function<void()>> ready);
  // Gives back the buffers that hold nothing: the connection waits for input. Reader only.
  void ReleaseIdle();
  // Whether a Read returns without reading the carrier (reader only).
  bool InputReady() const {
    return !pending_.empty() || read_err_ || closed_ || rl_->HasWholeRecord();
  }

  std::unique_ptr<RecordLayer> rl_;
  CipherSuite suite_;
  bool is_client_;
  ConnectionInfo info_;

  // read half (one reader)
  std::span<uint8_t> pending_;
  HandshakeReader post_;
  Error read_err_;

  // write half
  // Sends what a TryWrite left queued on as the carrier makes room.
  bool SendQueued();
  Error write_err_;
  net::CarrierOutput write_mu_{rl_->raw(), [this] { return SendQueued(); }};

  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace nv::tls13
