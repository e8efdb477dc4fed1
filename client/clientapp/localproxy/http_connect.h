// A local HTTP CONNECT proxy. Each accepted client sends one CONNECT request; the proxy checks
// it and hands a good one to its OpenFunc, which opens the way to the destination and answers
// the client with AnswerOpened or AnswerFailed. The proxy knows nothing about tunnels: the
// OpenFunc decides how a destination is reached.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/clientapp/localproxy/http_head.h"
#include "common/error.h"
#include "common/net/fd_conn.h"
#include "common/net/socket.h"
#include "common/net/stream_conn.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::proxy {

// The client has this long to deliver its request head, and again this long to take the
// reply once the destination is open (opening it may take longer than the first period).
inline constexpr Duration kClientTimeout = std::chrono::seconds(10);

// A CONNECT request that passed the proxy's checks.
struct Request {
  net::StreamConnPtr client;  // its request head read; no deadline left
  std::string target;         // "host:port", IPv6 in brackets
  std::string rest;           // bytes that came behind the head (the start of the client's stream)
};

// Takes a good request over: opens the way to its target, answers the client (AnswerOpened,
// then carries it; or AnswerFailed) and closes it in the end.
using OpenFunc = std::function<void(Request)>;

// The answers once opening has ended, each within a fresh kClientTimeout on clock (opening may
// have taken longer than the first). AnswerFailed: 502, write errors ignored (the client is
// closed next). AnswerOpened: 200 and no deadline left; the stream the relay carries (the bytes
// in rest first), or null when the client did not take the answer.
void AnswerFailed(net::StreamConn& client, rt::Clock& clock = rt::SystemClock());
net::StreamConnPtr AnswerOpened(net::StreamConnPtr client, std::string rest,
                                rt::Clock& clock = rt::SystemClock());

// Listens on addr and serves every client (serveConnect: no thread waits for its request).
// Returns an error only when listening fails ("http-proxy: listen %s: %w"); a failed accept is
// logged ("http-proxy: accept: %v") and retried after a pause. Returns when ctx is done (which
// closes the listener).
Error ListenHTTPConnect(const std::string& addr, OpenFunc open,
                        const rt::ContextPtr& ctx = rt::Background());
// The same on a listener already bound to addr (the start-up binds it to fail early).
Error ServeHTTPConnect(std::shared_ptr<net::TcpListener> listener, const std::string& addr,
                       OpenFunc open, const rt::ContextPtr& ctx = rt::Background());

// Reads the request head of c without a thread waiting for the client: as far as what has come
// allows, then a park on the shared watch until more comes; kClientTimeout from now on clock is
// a timer whose expiry decides the head as malformed with the timeout error. done is called
// exactly once, on whichever thread decides the head (the caller's, the watch's or the clock's):
// it must not wait. c is left open either way; c must have no read deadline.
void ReadRequestHeadAsync(std::shared_ptr<net::FdConn> c, rt::Clock& clock,
                          std::function<void(RequestHead)> done);

// Serves one client connection up to its request, without waiting: a refused one is answered
// and closed, a good one goes to open, from the thread that read its head's end (open must not
// wait). The head's time limit is taken from clock.
void serveConnect(std::shared_ptr<net::FdConn> c, OpenFunc open, rt::Clock& clock = rt::SystemClock());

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
  bool WritesWithoutWaiting() const override { return inner_->WritesWithoutWaiting(); }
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
