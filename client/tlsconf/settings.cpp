#include "client/tlsconf/settings.h"

#include "common/encoding.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "client/tlsconf/ossl.h"
#include "common/gofmt.h"

namespace nv::tlsconf {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Go's %v of a []string: "[a b c]".
std::string ListText(const std::vector<std::string>& v) {
  return "[" + fmt::format("{}", fmt::join(v, " ")) + "]";
}

struct PemBlock {
  std::string type;
  std::string bytes;
};

std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  ossl::BioPtr bio = ossl::MemBuf(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  ERR_clear_error();
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::FromErrno("read " + path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Settings Client(bool skipVerify) {
  Settings s;
  s.insecure_skip_verify = skipVerify;
  s.min_version = kVersionTLS12;
  s.next_protos = {"http/1.1"};
  return s;
}

void AddServerPins(Settings& cfg, const std::vector<std::string>& pins) {
  if (pins.empty()) return;
  cfg.insecure_skip_verify = true;
  ConnectionCheck prev = std::move(cfg.verify_connection);
  // A server shows the same certificate to every connection, and decoding one (its key above
  // all) costs more than the rest of the check: the pin of the last certificate seen is kept,
  // for the exact same bytes only.
  struct LastSeen {
    std::mutex mu;
    std::string der;
    std::string pin;
  };
  auto last = std::make_shared<LastSeen>();
  cfg.verify_connection = [prev = std::move(prev), pins, last](const ConnectionState& cs) -> Error {
    if (prev) {
      if (Error e = prev(cs)) return e;
    }
    if (cs.peer_certificates.empty()) return Error::New("tlsconf: no server certificate");
    const std::string& der = cs.peer_certificates.front();
    std::string got;
    {
      std::lock_guard<std::mutex> l(last->mu);
      if (!last->pin.empty() && last->der == der) got = last->pin;
    }
    if (got.empty()) {
      ossl::X509Ptr leaf = ossl::ParseCert(der);
      if (!leaf) {
        return Error::Wrap("tlsconf: marshal public key", Error::New("malformed certificate"));
      }
      auto pin = ossl::PinOf(leaf.get());
      if (!pin.ok()) return pin.error();
      got = *pin;
      std::lock_guard<std::mutex> l(last->mu);
      last->der = der;
      last->pin = got;
    }
    for (const auto& p : pins) {
      if (p == got) return Error();
    }
    return Errorf("tlsconf: pin mismatch — got {}, want one of {}", got, ListText(pins));
  };
}

Result<std::vector<std::string>> ParsePins(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view part =
        TrimSpace(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    start = comma == std::string_view::npos ? s.size() + 1 : comma + 1;
    if (part.empty()) continue;
    constexpr std::string_view kPrefix = "sha256:";
    if (part.substr(0, kPrefix.size()) != kPrefix) {
      return Errorf("pin {} must start with sha256", GoQuote(part));
    }
    if (Error e = HexDecodeGo(part.substr(kPrefix.size())).error()) {
      return Error::Wrap(fmt::format("pin {}: invalid hex", GoQuote(part)), e);
    }
    out.emplace_back(part);
  }
  return out;
}

Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate cert;
  std::vector<std::string> skipped;
  for (auto& b : PemBlocks(certPEM)) {
    if (b.type == "CERTIFICATE") {
      cert.chain.push_back(std::move(b.bytes));
    } else {
      skipped.push_back(b.type);
    }
  }
  if (cert.chain.empty()) {
    if (skipped.empty()) {
      return Error::New("tls: failed to find any PEM data in certificate input");
    }
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return Error::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    return Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        ListText(skipped));
  }
  skipped.clear();
  const PemBlock* key_block = nullptr;
  auto key_blocks = PemBlocks(keyPEM);
  for (const auto& b : key_blocks) {
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (!key_block) {
    if (skipped.empty()) return Error::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error::New(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        ListText(skipped));
  }
  ossl::X509Ptr leaf = ossl::ParseCert(cert.chain.front());
  if (!leaf) return Error::New("x509: malformed certificate");
  ossl::PkeyPtr key = ossl::ParseKey(key_block->bytes);
  ERR_clear_error();
  if (!key) return Error::New("tls: failed to parse private key");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  cert.private_key = key_block->bytes;
  return cert;
}

Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert_pem = ReadFile(certFile);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFile(keyFile);
  if (!key_pem.ok()) return key_pem.error();
  return X509KeyPair(*cert_pem, *key_pem);
}

Error AddClientCert(Settings& cfg, const std::string& certFile, const std::string& keyFile) {
  auto pair = LoadX509KeyPair(certFile, keyFile);
  if (!pair.ok()) return pair.error();
  cfg.certificates.push_back(std::move(*pair));
  return Error();
}

Result<std::string> spkiPin(std::string_view certDER) {
  ossl::X509Ptr cert = ossl::ParseCert(certDER);
  if (!cert) return Error::New("x509: malformed certificate");
  return ossl::PinOf(cert.get());
}

}  // namespace nv::tlsconf
