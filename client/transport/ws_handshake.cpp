/*
 * Runs both ends of the WebSocket opening handshake on one incremental HTTP head parser. The bytes
 * and error of a read go through HttpHeadReader::Next, which collects input until the blank line
 * and then splits the head from what follows it. The client sends a random key and accepts a 101
 * only if it carries the digest of that key; the server checks the request and answers with that
 * digest. On success both pass the surplus bytes on as leftover, which has to be parsed before
 * anything read later from the connection.
 */
#include "client/transport/ws_handshake.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "common/encoding.h"

namespace nv::transport {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for a negative char, and the peer
           // chooses these bytes.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error BadHandshake() { return Error::New("websocket: bad handshake"); }

Error WriteText(net::StreamConn& c, const std::string& s) {
  return net::WriteAll(c, AsBytes(s)).err;
}

}  // namespace

std::string WsAcceptKey(const std::string& key) {
  // The key goes in as its base64 text, not decoded; the 20 digest bytes become 28 characters.
  std::string in = key + std::string(kGUID);
  uint8_t md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(in.data()), in.size(), md);
  return Base64Encode(std::span<const uint8_t>(md, sizeof md));
}

std::string HttpHead::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

bool HttpHead::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields) {
    if (!IEquals(k, name)) continue;
    std::string_view rest = v;
    // Goes through repeated fields too, unlike Get. "keep-alive, Upgrade" is tried as
    // "keep-alive", then as " Upgrade", which matches once trimmed.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (IEquals(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool HttpHeadReader::Feed(std::span<const uint8_t> bytes) {
  // The blank line may straddle the pieces; once it has come, what follows is the frames'.
  size_t from = buf_.size() >= 3 ? buf_.size() - 3 : 0;
  // The search start was fixed from the size before this append: with 100 bytes held it is 97, so
  // a buffer ending in "\r\n\r" still matches when "\n" comes next, without rescanning the rest.
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Once set, end_ stays put, so a blank line inside later frame bytes cannot move it.
  if (end_ == std::string::npos) end_ = buf_.find("\r\n\r\n", from);
  return end_ != std::string::npos;
}

Result<std::pair<HttpHead, std::string>> HttpHeadReader::Take() {
  if (end_ == std::string::npos) return ErrUnexpectedEOF;
  HttpHead head;
  // Keeps the CRLF of the last line but not the blank line, so each line ends in CRLF and the
  // finds below cannot miss.
  std::string_view text(buf_.data(), end_ + 2);
  size_t eol = text.find("\r\n");
  head.line = std::string(text.substr(0, eol));
  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error::New("websocket: malformed HTTP header line");
    }
    head.fields.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
  }
  return std::pair{std::move(head), buf_.substr(end_ + 4)};
}

std::optional<Result<std::pair<HttpHead, std::string>>> HttpHeadReader::Next(
    std::span<const uint8_t> bytes, const Error& err) {
  if (Feed(bytes)) return Take();
  // An end before the first byte stays ErrEOF; after part of a head it becomes ErrUnexpectedEOF,
  // so a caller can tell the two apart.
  if (err) return err.Is(ErrEOF) && Buffered() != 0 ? ErrUnexpectedEOF : err;
  // Tested only while the head is incomplete, so frame bytes behind a finished head do not count
  // against it.
  if (Buffered() > kWsMaxHead) return Error::New("websocket: HTTP head too large");
  return std::nullopt;
}

Result<std::pair<HttpHead, std::string>> ReadHttpHead(net::StreamConn& c) {
  HttpHeadReader reader;
  uint8_t chunk[4096];
  for (;;) {
    auto r = c.Read(chunk);
    if (auto head = reader.Next({chunk, r.n}, r.err)) return std::move(*head);
  }
}

Result<WsUpgrade> WsUpgradeRequest(const std::string& host, const std::string& path) {
  uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return Error::New("websocket: no random source for the key");
  }
  WsUpgrade u;
  u.key = Base64Encode(std::span<const uint8_t>(nonce, sizeof nonce));
  u.request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, host, u.key);
  return u;
}

WsClientResult WsCheckAnswer(Result<std::pair<HttpHead, std::string>> head,
                             const std::string& key) {
  WsClientResult res;
  if (!head.ok()) {
    res.err = head.error();
    return res;
  }
  const HttpHead& h = head->first;
  // "HTTP/1.1 404 Not Found" -> "404 Not Found".
  size_t sp = h.line.find(' ');
  // With position 0, rfind can match only at the start, which makes it a prefix test.
  if (h.line.rfind("HTTP/", 0) != 0 || sp == std::string::npos) {
    res.err = Error::New("websocket: malformed HTTP response");
    return res;
  }
  res.had_response = true;
  res.status = h.line.substr(sp + 1);
  // "101" and "101 Switching Protocols" pass, "1010 x" does not. The prefix test comes first, so
  // status has at least three characters and status[3] is read only when there are more.
  bool ok = res.status.rfind("101", 0) == 0 && (res.status.size() == 3 || res.status[3] == ' ') &&
            h.HasToken("Upgrade", "websocket") && h.HasToken("Connection", "upgrade") &&
            h.Get("Sec-WebSocket-Accept") == WsAcceptKey(key);
  // Nothing was offered, so nothing may be agreed.
  if (ok &&
      (!h.Get("Sec-WebSocket-Extensions").empty() || !h.Get("Sec-WebSocket-Protocol").empty())) {
    ok = false;
  }
  if (!ok) {
    res.err = BadHandshake();
    return res;
  }
  res.leftover = std::move(head->second);
  return res;
}

WsClientResult WsClientHandshake(net::StreamConn& c, const std::string& host,
                                 const std::string& path) {
  WsClientResult res;
  auto up = WsUpgradeRequest(host, path);
  if (!up) {
    res.err = up.error();
    return res;
  }
  if ((res.err = WriteText(c, up->request))) return res;
  return WsCheckAnswer(ReadHttpHead(c), up->key);
}

WsServerResult WsServerHandshake(net::StreamConn& c, const std::string& path) {
  WsServerResult res;
  auto head = ReadHttpHead(c);
  if (!head.ok()) {
    res.err = head.error();
    return res;
  }
  const HttpHead& h = head->first;
  // "GET /path HTTP/1.1"
  size_t sp1 = h.line.find(' ');
  // Without the guard, npos + 1 would wrap to 0 and search the line from its start.
  size_t sp2 = sp1 == std::string::npos ? sp1 : h.line.find(' ', sp1 + 1);
  std::string method = h.line.substr(0, sp1);
  if (sp2 != std::string::npos) res.path = h.line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string key = h.Get("Sec-WebSocket-Key");
  auto decoded = Base64Decode(key);
  bool valid = method == "GET" && sp2 != std::string::npos && h.HasToken("Upgrade", "websocket") &&
               h.HasToken("Connection", "upgrade") && h.Get("Sec-WebSocket-Version") == "13" &&
               decoded && decoded->size() == 16;
  // Tested before valid, so a wrong path gets the 404 even if the upgrade fields are wrong too.
  // Without a second space res.path was never set, and the request falls through to the 400.
  if (sp2 != std::string::npos && res.path != path) {
    WriteText(c,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");
    res.err = Errorf("websocket: path {} not served", res.path);
    return res;
  }
  if (!valid) {
    WriteText(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    res.err = Error::New("websocket: not a WebSocket upgrade request");
    return res;
  }
  std::string resp = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      WsAcceptKey(key));
  // If this write fails, res.path is already filled in but leftover stays empty.
  if ((res.err = WriteText(c, resp))) return res;
  res.leftover = std::move(head->second);
  return res;
}

}  // namespace nv::transport
