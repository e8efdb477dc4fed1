/*
 * Turns the bytes of a SOCKS5 client into a "host:port" target, or into an error with or without a
 * reply. Feed collects a step's bytes in in_; advance checks them, builds any answer in out_ and
 * calls expect to size the next step. Handshake is the blocking driver: read Need() bytes, Feed,
 * Send, then act on the outcome. An answer points into out_, so it has to be sent before the next
 * Feed.
 */
#include "client/socks5/socks5.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace nv::socks5 {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kMethodNone = 0xFF;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// A write that failed or fell short, as one error.
Error WriteError(const net::IoResult& r, size_t want) {
  if (r.err) return r.err;
  if (r.n < want) return ErrShortWrite;
  return {};
}

}  // namespace

std::array<uint8_t, 10> Reply(uint8_t rep) {
  return {kVersion, rep, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0};
}

std::string FormatIPv4(std::span<const uint8_t, 4> a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string FormatIPv6(std::span<const uint8_t, 16> a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a.begin(), a.begin() + 12, kMappedPrefix)) {
    return FormatIPv4(a.subspan<12, 4>());
  }
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5; the strict comparison keeps the
    // first, giving 2001:db8::1:0:0:1. A lone zero group stays "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::string JoinTarget(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// Restarts filling in_ from its first byte, so a value needed later must be kept in a field before
// the next bytes arrive, as atyp_ and addrLen_ are.
void Handshaker::expect(Stage next, size_t need) {
  stage_ = next;
  need_ = need;
  have_ = 0;
}

Handshaker::Step Handshaker::reject(uint8_t rep, std::string_view reason) {
  auto reply = Reply(rep);
  // The reply is copied to out_ because the returned step only points at its bytes, and the local
  // array is gone once this returns.
  std::copy(reply.begin(), reply.end(), out_.begin());
  stage_ = Stage::kEnded;
  return {{out_.data(), reply.size()}, Step::Then::kFail, Error::New(std::string(reason)), true};
}

Handshaker::Step Handshaker::Feed(std::span<const uint8_t> in) {
  // The cap keeps the copy inside in_, whose 257 bytes fit the largest step: a 255-byte name and
  // its port.
  size_t n = std::min(in.size(), Need());
  std::copy_n(in.begin(), n, in_.begin() + have_);
  have_ += n;
  return advance();
}

// Runs every step whose bytes are all there; a greeting that offers no method completes the
// next step with no byte of its own.
Handshaker::Step Handshaker::advance() {
  while (stage_ != Stage::kEnded && have_ == need_) {
    switch (stage_) {
      case Stage::kGreeting:
        // A client speaking another version gets no reply, since write stays empty.
        if (in_[0] != kVersion) {
          stage_ = Stage::kEnded;
          return {{}, Step::Then::kFail, Errorf("not SOCKS5 (got 0x{:02x})", in_[0])};
        }
        expect(Stage::kMethods, in_[1]);
        break;
      case Stage::kMethods: {
        // The search stops at have_: in_ starts zero-filled, and a zero past the methods received
        // would pass for an offer of no authentication.
        bool noAuth = std::find(in_.begin(), in_.begin() + have_, kMethodNoAuth) !=
                      in_.begin() + have_;
        out_[0] = kVersion;
        out_[1] = noAuth ? kMethodNoAuth : kMethodNone;
        std::span<const uint8_t> selection(out_.data(), 2);
        if (!noAuth) {
          stage_ = Stage::kEnded;
          return {selection, Step::Then::kFail,
                  Error::New("SOCKS client did not offer no-authentication method")};
        }
        expect(Stage::kRequest, 4);  // VER CMD RSV ATYP
        return {selection, Step::Then::kRead};
      }
      case Stage::kRequest:
        if (in_[0] != kVersion || in_[2] != 0) {
          return reject(kRepGeneralFailure, "invalid SOCKS request header");
        }
        if (in_[1] != kCmdConnect) return reject(kRepCommandNotSupported, "only CONNECT supported");
        atyp_ = in_[3];
        // The address and the port after it are one step: one read where there would be two.
        switch (atyp_) {
          case kAtypIPv4:
            addrLen_ = 4;
            expect(Stage::kAddress, addrLen_ + 2);
            break;
          case kAtypIPv6:
            addrLen_ = 16;
            expect(Stage::kAddress, addrLen_ + 2);
            break;
          case kAtypDomain:
            expect(Stage::kDomainLength, 1);
            break;
          default:
            return reject(kRepAddressTypeNotSupported, "unsupported SOCKS address type");
        }
        break;
      case Stage::kDomainLength:
        if (in_[0] == 0) return reject(kRepGeneralFailure, "empty SOCKS destination");
        addrLen_ = in_[0];
        expect(Stage::kAddress, addrLen_ + 2);
        break;
      case Stage::kAddress: {
        std::string host;
        if (atyp_ == kAtypIPv4) {
          host = FormatIPv4(std::span<const uint8_t, 4>(in_.data(), 4));
        } else if (atyp_ == kAtypIPv6) {
          host = FormatIPv6(std::span<const uint8_t, 16>(in_.data(), 16));
        } else {
          host.assign(reinterpret_cast<const char*>(in_.data()), addrLen_);
        }
        const uint8_t* port = in_.data() + addrLen_;
        // The port is big-endian: bytes 0x01 0xbb give 443.
        target_ = JoinTarget(host, static_cast<uint16_t>(port[0] << 8 | port[1]));
        stage_ = Stage::kEnded;
        return {{}, Step::Then::kDone};
      }
      case Stage::kEnded:
        break;
    }
  }
  return {};
}

Error Handshaker::Ended() const {
  // A stream that ends between an address and its port ends as it would have before the port.
  if (have_ == 0 || (stage_ == Stage::kAddress && have_ == addrLen_)) return ErrEOF;
  return ErrUnexpectedEOF;
}

Error Handshaker::Send(net::StreamConn& conn, const Step& step, bool wait) {
  if (step.write.empty()) return {};
  net::IoResult r = wait ? conn.Write(step.write) : conn.TryWrite(step.write);
  Error werr = WriteError(r, step.write.size());
  if (!werr) return {};
  // Refusals built by reject keep their reason in front of the write error; after a method
  // selection the write error is returned alone.
  return step.joinWriteError ? Error::Wrap(step.err.Message(), werr) : werr;
}

Result<std::string> Handshake(net::StreamConn& conn, Time now) {
  // One deadline covers the whole exchange, so a client that sends single bytes slowly gains no
  // extra time.
  if (Error e = conn.SetDeadline(now + kHandshakeTimeout)) {
    return Error::Wrap("SOCKS deadline", e);
  }
  Handshaker h;
  std::array<uint8_t, 255 + 2> buf;
  for (;;) {
    net::IoResult r = net::ReadFull(conn, {buf.data(), h.Need()});
    if (r.err) {
      if (!r.err.Is(ErrEOF) && !r.err.Is(ErrUnexpectedEOF)) return r.err;
      // The partial bytes are fed so that Ended can tell an end between steps from one part way
      // through; being fewer than Need(), they complete nothing.
      h.Feed({buf.data(), r.n});
      return h.Ended();
    }
    Handshaker::Step step = h.Feed({buf.data(), r.n});
    if (Error e = Handshaker::Send(conn, step, true)) return e;
    if (step.then == Handshaker::Step::Then::kFail) return step.err;
    if (step.then == Handshaker::Step::Then::kDone) break;
  }
  // Reached on success only; after an error the deadline stays set.
  if (Error e = conn.SetDeadline(kNoDeadline)) return Error::Wrap("clear SOCKS deadline", e);
  return h.Target();
}

}  // namespace nv::socks5
