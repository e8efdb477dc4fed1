/*
 * Implements the plain TCP and TLS listeners. Both take sockets the same way in Accept; the TLS
 * one adds its work in Handshake, so a silent client holds up only the thread that runs the
 * handshake.
 */
#include "testing/nv-testserver/listener.h"

#include <chrono>

namespace nv::testserver {
namespace {

constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

class TCPListener : public Listener {
 public:
  explicit TCPListener(std::unique_ptr<net::TcpListener> l) : l_(std::move(l)) {}
  Result<net::StreamConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c.ok()) return c.error();
    return net::StreamConnPtr(*c);
  }
  Error Close() override { return l_->Close(); }
  std::string Kind() const override { return "tcp"; }
  net::Addr Addr() const override { return l_->LocalAddr(); }

 private:
  std::unique_ptr<net::TcpListener> l_;
};

class TLSListener : public TCPListener {
 public:
  TLSListener(std::unique_ptr<net::TcpListener> l, tlsconf::ServerSettings s)
      : TCPListener(std::move(l)), settings_(std::move(s)) {}
  Result<net::StreamConnPtr> Handshake(net::StreamConnPtr raw) override {
    // The limit is a point in time fixed when Handshake starts, so time that passed since Accept
    // does not count against the client.
    return tlsconf::ServerTLS(std::move(raw), settings_,
                              std::chrono::system_clock::now() + kTLSHandshakeTimeout);
  }
  std::string Kind() const override { return "tls"; }

 private:
  tlsconf::ServerSettings settings_;
};

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address) {
  auto l = net::TcpListener::Listen(address);
  // A failed bind is returned before a listener is built, so l_ holds a listening socket from the
  // start.
  if (!l.ok()) return l.error();
  return std::unique_ptr<Listener>(new TCPListener(std::move(*l)));
}

Result<std::unique_ptr<Listener>> ListenTLS(const std::string& address,
                                            tlsconf::ServerSettings settings) {
  auto l = net::TcpListener::Listen(address);
  if (!l.ok()) return l.error();
  return std::unique_ptr<Listener>(new TLSListener(std::move(*l), std::move(settings)));
}

}  // namespace nv::testserver
