// The TLS 1.3 record layer over a raw stream.
//
// Read path: raw bytes land in one buffer (several records per raw read when the peer sends them
// back to back and the reader wants them); each protected record is decrypted in place and
// handed out as a span into that buffer, valid until the next Read. No per-record allocation.
// The buffer is held only while it holds bytes (or a record handed out): a connection that waits
// gives it back (ReleaseIfEmpty), and a reader that wants little reads one record at a time into
// a buffer of one record, leaving the rest in the carrier.
// Write path: plaintext is copied once into a reused output buffer, sealed in place, and the
// records of one Write go out in as few raw writes as the buffer allows.
//
// One reader and one writer may use a RecordLayer at the same time: the read and write halves
// share nothing but the raw connection.
#pragma once

#include <memory>
#include <optional>

#include "client/tls13/alert.h"
#include "client/tls13/key_schedule.h"
#include "common/net/stream_conn.h"

namespace nv::tls13 {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlertRecord = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr size_t kRecordHeader = 5;

struct Record {
  uint8_t type = 0;
  std::span<uint8_t> payload;
};

// Outcome of a failed read: the alert to send when it was a protocol fault (none for an I/O error
// of the raw stream), and the error.
using ReadFailure = Failure;

// One direction's protection state.
class Protection {
 public:
  Protection(const CipherSuite& s, ByteView secret);
  void Nonce(uint8_t out[kAeadNonceLen]) const;
  Aead& aead() { return *aead_; }
  void Advance() { ++seq_; }
  const CipherSuite& suite() const { return suite_; }
  const Bytes& secret() const { return secret_; }

 private:
  CipherSuite suite_;
  Bytes secret_;
  Bytes iv_;
  uint64_t seq_ = 0;
  std::unique_ptr<Aead> aead_;
};

class RecordLayer {
 public:
  explicit RecordLayer(net::StreamConnPtr raw);

  // --- read half ---
  // The next record with its plaintext content type. Change-cipher-spec records that TLS 1.3
  // peers send for middlebox compatibility are dropped while `allow_ccs` is set. Without `wait`
  // only what is buffered is used: false with `fail` empty when the record is not whole yet.
  bool Read(Record& out, ReadFailure& fail, bool wait = true);
  void SetReadKey(const CipherSuite& s, ByteView secret);
  bool ReadProtected() const { return read_ != nullptr; }
  const Bytes& ReadSecret() const { return read_->secret(); }
  void set_allow_ccs(bool v) { allow_ccs_ = v; }
  // True when raw bytes beyond the last record are buffered (a key change must not have any).
  bool HasBufferedInput() const { return end_ > start_; }
  // True when a whole record is buffered: the next Read returns without reading the carrier.
  bool HasWholeRecord() const;
  // One read of the carrier into the buffer toward the next whole record, for a caller that
  // knows it will not wait (the carrier is readable); false with fail set when it failed.
  bool ReadOnce(ReadFailure& fail);
  // ReadOnce without waiting (StreamConn::TryRead): false with `fail` empty when the carrier
  // had nothing yet.
  bool TryReadOnce(ReadFailure& fail);
  // How many plaintext bytes the reader wants now: a reader that wants less than a record's
  // worth has each record read on its own, so that nothing beyond it leaves the carrier.
  void set_read_want(size_t n) { read_want_ = n; }
  // Gives the read buffer back when it holds nothing (the last record handed out is done with).
  void ReleaseIfEmpty();
  // ReleaseIfEmpty for a reader that wants less than a buffer's worth: it reads a record at a
  // time, so a buffer kept would be taken again at once only by a reader that keeps up.
  void ReleaseIfDrained();
  // Bytes of buffer held now, for what was read and for what waits to be sent.
  size_t BufferBytes() const { return cap_ + out_.capacity(); }

  // --- write half ---
  // Sends `data` as records of `type`, sealed when a write key is set. Records that an earlier
  // TryFlush left go first.
  Error Write(uint8_t type, ByteView data);
  // Makes the records of Write and queues them without sending.
  Error Seal(uint8_t type, ByteView data);
  // Sends what the carrier takes now of the queued records (StreamConn::TryWrite); the rest
  // stays queued.
  Error TryFlush();
  // Sends every queued record, waiting for room as Write does.
  Error Flush();
  // Gives the output buffer back when nothing is queued.
  void ReleaseOutIfEmpty();
  // Whether records wait to be sent.
  bool OutPending() const { return !out_.empty(); }
  // Sends one unprotected change_cipher_spec record.
  Error WriteCcs();
  // Queues it without sending.
  void QueueCcs();
  void SetWriteKey(const CipherSuite& s, ByteView secret);
  const Bytes& WriteSecret() const { return write_->secret(); }
  bool WriteProtected() const { return write_ != nullptr; }
  // Record version of unprotected records: 0x0301 for the very first ClientHello.
  void set_write_version(uint16_t v) { write_version_ = v; }
  // The peer's record_size_limit, as plaintext bytes per record (content type excluded).
  void set_max_plaintext(size_t n) { max_plaintext_ = std::min(n, kMaxPlaintext); }

  net::StreamConn& raw() { return *raw_; }
  const net::StreamConnPtr& raw_ptr() const { return raw_; }

 private:
  // once: one read of the carrier without waiting, true when it brought bytes.
  bool Fill(size_t need, ReadFailure& fail, bool wait = true, bool once = false);
  // Appends one record of `type` holding data (at most max_plaintext_ bytes).
  Error SealRecord(uint8_t type, ByteView data);

  net::StreamConnPtr raw_;
  // read half
  std::unique_ptr<uint8_t[]> in_;
  size_t cap_ = 0;
  size_t start_ = 0, end_ = 0;
  size_t read_want_ = SIZE_MAX;
  std::unique_ptr<Protection> read_;
  bool allow_ccs_ = true;
  // write half
  Bytes out_;
  std::unique_ptr<Protection> write_;
  uint16_t write_version_ = 0x0303;
  size_t max_plaintext_ = kMaxPlaintext;
};

}  // namespace nv::tls13
