#include "client/auth/devicekey.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "client/auth/handover.h"
#include "client/auth/safefile.h"
#include "common/devicesign.h"
#include "common/encoding.h"

namespace nv::auth {

const Error& ErrKeyFormat = Error::Sentinel("unrecognized key format");

namespace {

// Key files are a few hundred bytes; anything far larger is not a key and is not read whole.
constexpr size_t kMaxKeyFileSize = 1 << 20;

std::string DropLineBreaksAndSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '\r' && c != ' ') out += c;
  }
  return out;
}

Result<PrivateKey> FromSeed(const uint8_t* seed) {
  auto kp = devicesign::KeyFromSeed(seed);
  if (!kp) return Error::New("ed25519: invalid seed");
  PrivateKey priv;
  std::copy(kp->seed.begin(), kp->seed.end(), priv.begin());
  std::copy(kp->pub.begin(), kp->pub.end(), priv.begin() + 32);
  OPENSSL_cleanse(kp->seed.data(), kp->seed.size());
  return priv;
}

// The body of the first PEM block of any type, if there is one.
std::optional<std::vector<uint8_t>> FirstPemBody(std::string_view content) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  std::vector<uint8_t> body(data, data + len);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  return body;
}

Result<std::string> ReadKeyFile(const std::string& path) {
  auto opened = OpenHandOverFile(path);
  if (!opened.ok()) {
    if (opened.error().Errno() == ENOENT) return opened.error();
    return Error::Wrap("read device key", opened.error());
  }
  int fd = *opened;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno("read " + path, errno);
      ::close(fd);
      return Error::Wrap("read device key", e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxKeyFileSize) {
      ::close(fd);
      return Error::Wrap("read device key", Errorf("read {}: file too large", path));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeHexGo(std::string_view s) { return HexDecodeGo(s); }

Result<PrivateKey> ParsePrivateKeyHex(std::string_view text) {
  auto bytes = DecodeHexGo(DropLineBreaksAndSpaces(text));
  if (!bytes.ok()) return Error::Wrap("device key: invalid hex", bytes.error());
  if (bytes->size() != 64)
    return Errorf("device key: expected {} bytes, got {}", 64, bytes->size());
  PrivateKey priv;
  std::copy(bytes->begin(), bytes->end(), priv.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return priv;
}

Result<PrivateKey> LoadKey(const std::string& path) {
  auto content = ReadKeyFile(path);
  if (!content.ok()) return content.error();
  auto hex = DecodeHexGo(DropLineBreaksAndSpaces(*content));
  if (hex.ok() && hex->size() == 64) {
    PrivateKey priv;
    std::copy(hex->begin(), hex->end(), priv.begin());
    OPENSSL_cleanse(hex->data(), hex->size());
    OPENSSL_cleanse(content->data(), content->size());
    return priv;
  }
  if (hex.ok()) OPENSSL_cleanse(hex->data(), hex->size());
  auto body = FirstPemBody(*content);
  OPENSSL_cleanse(content->data(), content->size());
  if (body && body->size() >= 64) {
    auto priv = FromSeed(body->data() + body->size() - 32);
    OPENSSL_cleanse(body->data(), body->size());
    if (priv.ok()) return priv;
  }
  return Error::WithCause(fmt::format("{}: device key at {} (expected 128-char hex or PEM Ed25519)",
                                      ErrKeyFormat.Message(), path),
                          ErrKeyFormat);
}

Result<PrivateKey> LoadOrGenerateKey(const std::string& path) {
  auto loaded = LoadKey(path);
  if (loaded.ok() || loaded.error().Errno() != ENOENT) return loaded;
  auto kp = devicesign::GenerateKey();
  if (!kp) return Error::Wrap("generate key", Error::New("secure random source failed"));
  PrivateKey priv;
  std::copy(kp->seed.begin(), kp->seed.end(), priv.begin());
  std::copy(kp->pub.begin(), kp->pub.end(), priv.begin() + 32);
  OPENSSL_cleanse(kp->seed.data(), kp->seed.size());
  if (Error e = saveKey(path, priv)) return e;
  return priv;
}

Error saveKey(const std::string& path, const PrivateKey& priv) {
  std::string text = HexEncode(std::span<const uint8_t>(priv)) + "\n";
  Error e = WriteFileNoFollow(path, AsBytes(text), WriteOptions{0600, true});
  OPENSSL_cleanse(text.data(), text.size());
  return Error::Wrap("save device key", e);
}

std::string PubKeyHex(const PrivateKey& priv) {
  return HexEncode(std::span<const uint8_t>(priv.data() + 32, 32));
}

std::string DeviceAddress(std::string_view pubKeyHex) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!pubKeyHex.empty() && is_space(pubKeyHex.front())) pubKeyHex.remove_prefix(1);
  while (!pubKeyHex.empty() && is_space(pubKeyHex.back())) pubKeyHex.remove_suffix(1);
  auto bytes = HexDecode(pubKeyHex);
  if (!bytes || bytes->empty()) return "";
  return devicesign::Sha256Hex(AsString(*bytes)).substr(0, 10);
}

std::string DeviceSignature(std::string_view method, std::string_view host,
                            std::string_view requestURI, int64_t ts,
                            std::span<const uint8_t> body) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", method, host, requestURI, ts,
                     devicesign::Sha256Hex(AsString(body)));
}

std::optional<std::array<uint8_t, 64>> Sign(const PrivateKey& priv, std::string_view msg) {
  devicesign::KeyPair kp;
  std::copy(priv.begin(), priv.begin() + 32, kp.seed.begin());
  std::copy(priv.begin() + 32, priv.end(), kp.pub.begin());
  auto sig = devicesign::Sign(kp, msg);
  OPENSSL_cleanse(kp.seed.data(), kp.seed.size());
  return sig;
}

std::string SignDeviceRequest(const PrivateKey& priv, std::string_view method,
                              std::string_view host, std::string_view requestURI, int64_t ts,
                              std::span<const uint8_t> body) {
  auto sig = Sign(priv, DeviceSignature(method, host, requestURI, ts, body));
  std::string sig_text = sig ? Base64Encode(std::span<const uint8_t>(*sig)) : std::string();
  return fmt::format("pub={}; ts={}; sig={}", PubKeyHex(priv), ts, sig_text);
}

}  // namespace nv::auth
