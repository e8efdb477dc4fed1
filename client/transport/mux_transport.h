// Mux: one carrier connection per server address, dialled with the inner transport, and a
// multiplexer session over it; every Dial opens one more stream on that session. A session that
// shut down is replaced on the next dial; a failed open retires the session and is retried once
// on a fresh one. Opens that come while the carrier is being dialled wait for that dial (no
// lock is held across it) and share its outcome.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/mux/session.h"
#include "client/mux/stream.h"
#include "client/transport/transport.h"

namespace nv::transport {

// The session settings of every carrier: backlog 256, a ping every 30 s, 10 s write timeout,
// 256 KiB stream window, 75 s open timeout, 5 min close timeout; streams the server opens are
// reset.
mux::Config MuxConfig();

// A session with the count of streams handed out; a retired one takes no new streams and
// closes with its last one (or at once when it failed).
class muxClientSession : public std::enable_shared_from_this<muxClientSession> {
 public:
  explicit muxClientSession(std::shared_ptr<mux::Session> s) : session(std::move(s)) {}
  net::StreamConnPtr track(mux::StreamPtr stream);
  void retire(const Error& err);
  void release();

  const std::shared_ptr<mux::Session> session;

 private:
  std::mutex mu_;
  int streams_ = 0;
  bool retired_ = false;
};

// One server address's carrier: its session, and the opens waiting while it is being dialled.
struct muxCarrier {
  std::mutex mu;
  std::shared_ptr<muxClientSession> session;
  bool dialing = false;
  std::vector<std::function<void(Result<std::shared_ptr<muxClientSession>>)>> waiting;
};

class Mux : public Transport {
 public:
  explicit Mux(TransportPtr inner, mux::Config cfg = MuxConfig())
      : inner_(std::move(inner)), cfg_(cfg) {}

  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // Dial without a thread waiting: a stream on a running session is opened on this thread (or,
  // while the session's backlog of unacknowledged opens is full, on the watch once an
  // acknowledgement made room); a carrier is dialled with the inner transport's DialAsync.
  void DialAsync(const std::string& address,
                 std::function<void(Result<net::StreamConnPtr>)> done) override;
  bool DialsWithoutWaiting() const override { return inner_->DialsWithoutWaiting(); }
  // Multiplexed listening is the server's business; the inner transport's listener is returned.
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override {
    return inner_->Listen(address);
  }
  std::string TypeName() const override { return "*transport.Mux"; }
  const TransportPtr& Inner() const { return inner_; }

 private:
  using CarrierDial =
      std::function<void(std::function<void(Result<net::StreamConnPtr>)> dialled)>;
  // Opens a stream to address, dialling its carrier with `dial` when it has none; done gets
  // the stream or the error, once, on whichever thread ended the open.
  void open(const std::string& address, CarrierDial dial,
            std::function<void(Result<net::StreamConnPtr>)> done);

  const TransportPtr inner_;
  const mux::Config cfg_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<muxCarrier>> sessions_;
};

}  // namespace nv::transport
