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

// Sends the failure reply; the error is the reason alone, or "reason: <write error>".
Error Reject(net::StreamConn& conn, uint8_t rep, std::string_view reason) {
  auto reply = Reply(rep);
  auto r = conn.Write(reply);
  if (Error werr = WriteError(r, reply.size())) {
    return Error::Wrap(reason, werr);
  }
  return Error::New(std::string(reason));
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

Result<std::string> Handshake(net::StreamConn& conn, Time now) {
  if (Error e = conn.SetDeadline(now + kHandshakeTimeout)) {
    return Error::Wrap("SOCKS deadline", e);
  }
  auto read = [&](std::span<uint8_t> buf) { return net::ReadFull(conn, buf).err; };

  std::array<uint8_t, 2> greeting;
  if (Error e = read(greeting)) return e;
  if (greeting[0] != kVersion) {
    return Errorf("not SOCKS5 (got 0x{:02x})", greeting[0]);
  }
  std::array<uint8_t, 255> methods;
  std::span<uint8_t> offered(methods.data(), greeting[1]);
  if (Error e = read(offered)) return e;
  bool no_auth = std::find(offered.begin(), offered.end(), kMethodNoAuth) != offered.end();

  std::array<uint8_t, 2> selection = {kVersion, no_auth ? kMethodNoAuth : kMethodNone};
  if (Error e = WriteError(conn.Write(selection), selection.size())) return e;
  if (!no_auth) return Error::New("SOCKS client did not offer no-authentication method");

  std::array<uint8_t, 4> head;  // VER CMD RSV ATYP
  if (Error e = read(head)) return e;
  if (head[0] != kVersion || head[2] != 0) {
    return Reject(conn, kRepGeneralFailure, "invalid SOCKS request header");
  }
  if (head[1] != kCmdConnect) {
    return Reject(conn, kRepCommandNotSupported, "only CONNECT supported");
  }

  // The address and the port that follows it are read together, one read where there would be
  // two; a stream that ends between them ends as it would have before the port.
  std::array<uint8_t, 255 + 2> dst;
  auto readDst = [&](size_t addrLen) -> Error {
    net::IoResult r = net::ReadFull(conn, {dst.data(), addrLen + 2});
    if (r.err && r.n == addrLen && r.err.Is(ErrUnexpectedEOF)) return ErrEOF;
    return r.err;
  };
  std::string host;
  size_t addrLen = 0;
  switch (head[3]) {
    case kAtypIPv4: {
      addrLen = 4;
      if (Error e = readDst(addrLen)) return e;
      host = FormatIPv4(std::span<const uint8_t, 4>(dst.data(), 4));
      break;
    }
    case kAtypIPv6: {
      addrLen = 16;
      if (Error e = readDst(addrLen)) return e;
      host = FormatIPv6(std::span<const uint8_t, 16>(dst.data(), 16));
      break;
    }
    case kAtypDomain: {
      std::array<uint8_t, 1> len;
      if (Error e = read(len)) return e;
      if (len[0] == 0) return Reject(conn, kRepGeneralFailure, "empty SOCKS destination");
      addrLen = len[0];
      if (Error e = readDst(addrLen)) return e;
      host.assign(reinterpret_cast<const char*>(dst.data()), addrLen);
      break;
    }
    default:
      return Reject(conn, kRepAddressTypeNotSupported, "unsupported SOCKS address type");
  }

  const uint8_t* port = dst.data() + addrLen;
  if (Error e = conn.SetDeadline(kNoDeadline)) return Error::Wrap("clear SOCKS deadline", e);
  return JoinTarget(host, static_cast<uint16_t>(port[0] << 8 | port[1]));
}

}  // namespace nv::socks5
