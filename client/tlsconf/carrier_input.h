// CarrierInput: the read side of a TLS connection's SSL object, as a BIO of our own. What the
// carrier delivered and the SSL object has not taken yet lives in one buffer that exists only
// while it holds bytes, so a connection that waits (for input, or for its reader) holds none;
// a memory BIO would keep the largest chunk ever fed to it for the connection's whole life.
//
// It also follows the record framing of what passes through, so that a reader that wants little
// is fed up to the end of the record it needs and no further: what the carrier holds beyond that
// stays in the kernel's buffers, where it costs this process nothing. The SSL object is handed
// whole records only: one that has come in part stays here, in a buffer of its size, instead
// of in the engine's buffer for a whole record, which it would keep until the rest came.
//
// Locking: the buffer's bookkeeping is guarded by the owner's SSL lock. A carrier read fills the
// room handed out by Room without that lock (the SSL object only reads what was Added); only the
// reader calls Room, Added and Release.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace nv::tlsconf {

class CarrierInput {
 public:
  CarrierInput();
  ~CarrierInput();
  CarrierInput(const CarrierInput&) = delete;
  CarrierInput& operator=(const CarrierInput&) = delete;

  // The BIO to give the SSL object (which then owns that reference); it reads from this buffer
  // and reports "retry" when it is empty.
  BIO* bio() const { return bio_; }

  size_t Buffered() const { return end_ - pos_; }
  // Of those, the bytes of records that have come whole (what the SSL object may take).
  size_t Whole() const { return whole_end_ > pos_ ? whole_end_ - pos_ : 0; }
  // Bytes of buffer held now, full or not.
  size_t Capacity() const { return cap_; }

  // How much one carrier read should take for a reader that wants `want` plaintext bytes: the
  // rest of the record under way (its header first when that has not come whole), or for a
  // wish of a few buffers' worth, as many records as cover it, up to kMaxRead.
  size_t ReadSize(size_t want) const;
  // Room for a carrier read of n bytes behind what is buffered.
  std::span<uint8_t> Room(size_t n);
  // The carrier read put n bytes at the start of the room.
  void Added(size_t n);
  // Gives the buffer back when the SSL object has taken everything.
  void ReleaseIfEmpty();
  // ReleaseIfEmpty, and a buffer much larger than what it still holds (part of a record, or the
  // look-ahead of the next one) is swapped for one of that size: the connection is about to
  // wait.
  void Trim();

  static constexpr size_t kMaxRead = 32 * 1024;
  // A wish that takes whatever the carrier has, up to kMaxRead (a handshake's flights).
  static constexpr size_t kBulk = 2 * kMaxRead;
  // What a read at a record's start takes beyond its header: a short record (an answer, a
  // session ticket) comes whole with it, one read instead of two. What it takes of the next
  // record stays buffered here, never more than this.
  static constexpr size_t kLookAhead = 512;

 private:
  static int Read(BIO* b, char* out, size_t n, size_t* got);

  BIO* bio_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, pos_ = 0, end_ = 0;
  size_t whole_end_ = 0;  // where the last record that came whole ends
  // The record framing of the bytes added so far: the header bytes of the record under way
  // while it has not come whole, then what its body still lacks.
  uint8_t hdr_[5] = {};
  size_t hdr_have_ = 0;
  size_t body_left_ = 0;
};

}  // namespace nv::tlsconf
