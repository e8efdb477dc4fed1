// A local HTTP CONNECT proxy. Each accepted client sends one CONNECT request; the proxy checks
// it, asks its ConnectFunc for a way to the destination and, once that is open, answers 200 and
// hands the client connection to the relay the ConnectFunc gave. The proxy knows nothing about
// tunnels: the ConnectFunc decides how a destination is reached.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/socket.h"
#include "common/net/stream_conn.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::proxy {

// The client has this long to deliver its request head, and again this long to take the
// reply once the destination is open (opening it may take longer than the first period).
inline constexpr Duration kClientTimeout = std::chrono::seconds(10);

// Takes the client connection over: carries it until either side ends and closes it then. It
// may return long before that (a relay that waits holds no thread); the proxy touches the
// connection no more once it is called.
using RelayFunc = std::function<void(net::StreamConnPtr client)>;

// What a ConnectFunc made for one destination. An error or an empty relay means the
// destination could not be reached (the client gets 502). The closer, when given, is called once
// the client connection is done or handed to the relay, the error case included: a relay that
// runs on after it returned keeps what it needs open itself.
struct Connected {
  RelayFunc relay;
  std::function<void()> closer;
  Error err;
};

// Opens the way to a target string ("host:port", IPv6 in brackets). Called from the task of
// one client connection; may block for as long as opening takes.
using ConnectFunc = std::function<Connected(const std::string& target)>;

// Listens on addr and serves every client on a task of its own. Returns an error only when
// listening fails ("http-proxy: listen %s: %w"); a failed accept is logged ("http-proxy: accept:
// %v") and retried after a pause. Returns when ctx is done (which closes the listener).
Error ListenHTTPConnect(const std::string& addr, ConnectFunc connect,
                        const rt::ContextPtr& ctx = rt::Background());
// The same on a listener already bound to addr (the start-up binds it to fail early).
Error ServeHTTPConnect(std::shared_ptr<net::TcpListener> listener, const std::string& addr,
                       ConnectFunc connect, const rt::ContextPtr& ctx = rt::Background());

// Serves one client connection from request to close; c is closed on every way out. The two
// client deadlines are taken from clock.
void serveConnect(net::StreamConnPtr c, const ConnectFunc& connect,
                  rt::Clock& clock = rt::SystemClock());

// The replies, each a complete head ending with an empty line.
inline constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// 405 and 502 say in their body what happened: a person meets them in a browser set to use
// this proxy for plain http:// too, or when the tunnel cannot reach a site.
inline constexpr std::string_view kReply405 =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 125\r\n\r\n"
    "nv-client's HTTP proxy only opens tunnels (CONNECT, as browsers do for https:// sites); "
    "for plain http:// use the SOCKS port\n";
inline constexpr std::string_view kReply431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
inline constexpr std::string_view kReply502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 74\r\nConnection: close\r\n\r\n"
    "nv-client could not open the tunnel to this destination; its log says why\n";

// The client connection as the relay sees it: reads return first the bytes that arrived behind
// the request head (a TLS ClientHello sent in the same packet, say), then read the socket;
// everything else goes straight to the socket. One Read at a time, as for any StreamConn.
// Waiting without a thread is the socket's once those bytes are read (while any are left, a
// Read does not wait and a wait ends at once). A client that sent nothing behind its head gets
// the socket itself, not this.
class peekedConn : public net::ForwardingConn {
 public:
  peekedConn(net::StreamConnPtr c, std::string buffered)
      : ForwardingConn(std::move(c)), buffered_(std::move(buffered)) {}
  net::IoResult Read(std::span<uint8_t> b) override;
  Error WaitReadable() override;
  Error CloseLingering(std::chrono::milliseconds limit) override {
    return inner_->CloseLingering(limit);
  }
  Error Reset() override { return inner_->Reset(); }
  bool WaitsForInput() const override { return inner_->WaitsForInput(); }
  bool ReadPending() override { return Held() || inner_->ReadPending(); }
  bool ReadableWithin(std::chrono::milliseconds wait) override {
    return Held() || inner_->ReadableWithin(wait);
  }
  bool NotifyReadable(std::function<void()> ready) override {
    return !Held() && inner_->NotifyReadable(std::move(ready));
  }
  net::IoResult TryWrite(std::span<const uint8_t> b) override { return inner_->TryWrite(b); }
  bool WritableWithin(std::chrono::milliseconds wait) override {
    return inner_->WritableWithin(wait);
  }
  bool NotifyWritable(std::function<void()> ready) override {
    return inner_->NotifyWritable(std::move(ready));
  }

 private:
  bool Held() const { return off_ < buffered_.size(); }

  std::string buffered_;
  size_t off_ = 0;
};

}  // namespace nv::proxy
