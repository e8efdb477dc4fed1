#include "client/transport/new.h"

#include "client/transport/fallback.h"
#include "client/transport/quic.h"
#include "client/transport/http2.h"
#include "client/transport/ws.h"
#include "client/transport/tcp.h"
#include "common/gofmt.h"

namespace nv::transport {

namespace {

using TLS = std::optional<tlsconf::Settings>;
// Builds one kind; null for a kind not part of this build.
using Maker = Result<TransportPtr> (*)(const TLS& tls, const std::string& wsPath);

Result<TransportPtr> MakeTCP(const TLS& tls, const std::string&) {
  auto t = std::make_shared<TCP>();
  t->TLSConfig = tls;
  return TransportPtr(t);
}

// ws and http2 (their own files).
Result<TransportPtr> MakeWebSocket(const TLS& tls, const std::string& wsPath) {
  auto t = std::make_shared<WebSocket>();
  t->TLSConfig = tls;
  t->Path = wsPath;
  return TransportPtr(t);
}

Result<TransportPtr> MakeHTTP2(const TLS& tls, const std::string&) {
  auto t = std::make_shared<HTTP2>();
  t->TLSConfig = tls;
  return TransportPtr(t);
}

// quic and quic+tcp (quic*.cpp). The fallback pair shares the TLS settings.
Result<TransportPtr> MakeQUIC(const TLS& tls, const std::string&) {
  auto t = std::make_shared<QUIC>();
  t->TLSConfig = tls;
  return TransportPtr(t);
}

Result<TransportPtr> MakeQUICTCP(const TLS& tls, const std::string& wsPath) {
  auto f = std::make_shared<Fallback>();
  f->Primary = *MakeQUIC(tls, wsPath);
  f->Secondary = *MakeTCP(tls, wsPath);
  f->Label = "quic+tcp";
  // QUIC always runs TLS (checking no certificate without -tls); the TCP path without it is
  // the bare tunnel protocol.
  if (!tls) {
    f->SecondaryNote =
        "secondary is plain TCP without TLS (no -tls): only the tunnel key authenticates the "
        "server";
  }
  return TransportPtr(f);
}

struct Kind {
  const char* name;
  Maker make;
};

// In the order the error text lists them. A new kind goes here with its maker.
constexpr Kind kKinds[] = {
    {"tcp", &MakeTCP},
    {"ws", &MakeWebSocket},
    {"http2", &MakeHTTP2},
    {"quic", &MakeQUIC},
    {"quic+tcp", &MakeQUICTCP},
};

std::string Choices() {
  std::string s;
  for (const auto& k : kKinds) {
    if (!s.empty()) s += ", ";
    s += k.name;
  }
  return s;
}

}  // namespace

Result<TransportPtr> New(const std::string& name, const TLS& tlsCfg,
                         const std::vector<std::string>& wsPath) {
  for (const auto& k : kKinds) {
    if (name != k.name) continue;
    if (k.make == nullptr) {
      return Errorf("transport {} is not available in this build", GoQuote(name));
    }
    return k.make(tlsCfg, wsPath.empty() ? std::string() : wsPath.front());
  }
  return Errorf("unknown transport {} (choose: {})", GoQuote(name), Choices());
}

}  // namespace nv::transport
