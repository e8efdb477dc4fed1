/*
 * Turns the streams a QUIC server accepts into connections the test server can run sessions on.
 * ListenQUICFlags reads the flags, gets the certificate once and calls ListenQUIC for each
 * address, which fills the transport's configuration, binds, and wraps the server in a Listener.
 * Accept then hands out one stream at a time, wrapped in a closing variant when the end of a
 * stream should also end the QUIC connections. That wrapper holds a bare pointer to the server the
 * listener owns, so the listener must outlive its streams.
 */
#include "testing/nv-testserver/listener_quic.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "client/transport/quic_server.h"

namespace nv::testserver {
namespace {

// Closing the stream (the session is over) may end every QUIC connection.
class ClosingStream : public net::ForwardingConn {
 public:
  ClosingStream(net::StreamConnPtr s, transport::quic::Server* srv)
      : ForwardingConn(std::move(s)), srv_(srv) {}
  // The caller gets the inner stream's error, whatever happens to the connections afterwards.
  // call_once lets Close be called repeatedly or from several threads while the connections are
  // torn down once.
  Error Close() override {
    Error e = inner_->Close();
    std::call_once(once_, [&] {
      // Let the stream's last bytes reach the client before the connection goes.
      if (auto q = std::dynamic_pointer_cast<transport::quic::QStream>(inner_)) {
        // The five-second limit keeps a client that has stopped acknowledging from holding up
        // Close.
        q->WaitAcked(Clock_t::now() + std::chrono::seconds(5));
      }
      srv_->CloseConnections();
    });
    return e;
  }

 private:
  transport::quic::Server* srv_;
  std::once_flag once_;
};

class QUICListener : public Listener {
 public:
  QUICListener(std::unique_ptr<transport::quic::Server> s, QuicListenOptions o)
      : s_(std::move(s)), o_(std::move(o)) {}
  Result<net::StreamConnPtr> Accept() override {
    auto c = s_->Accept();
    if (!c.ok()) return c.error();
    // Both counters belong to the server, not to this stream, so the line shows running totals at
    // the moment of the accept.
    if (o_.log) {
      o_.log(fmt::format("quic: stream from {} (0-RTT bytes so far: {}, valid tokens: {})",
                         (*c)->RemoteAddr().address, s_->early_bytes.load(),
                         s_->valid_tokens.load()));
    }
    if (o_.close_on_stream_end) return net::StreamConnPtr(std::make_shared<ClosingStream>(*c, s_.get()));
    return *c;
  }
  Error Close() override { return s_->Close(); }
  std::string Kind() const override { return "quic"; }
  net::Addr Addr() const override { return s_->Addr(); }

 private:
  std::unique_ptr<transport::quic::Server> s_;
  QuicListenOptions o_;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string p; std::getline(ss, p, ',');) {
    // Empty parts are dropped but spaces are kept: "a,,b," gives "a" and "b", while "a, b" gives
    // "a" and " b".
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace

void RegisterQuicMuxFlags(config::FlagSet& fs, QuicMuxFlags& f) {
  fs.StringVar(&f.quicListen, "quic-listen", "",
               "comma-separated QUIC (UDP) listen addresses; certificate as for -tls-listen");
  fs.BoolVar(&f.quicNo0RTT, "quic-no-0rtt", false, "refuse QUIC early (0-RTT) data");
  fs.BoolVar(&f.quicNoToken, "quic-no-token", false, "send no QUIC address tokens");
  fs.BoolVar(&f.quicCloseOnStreamEnd, "quic-close-on-stream-end", false,
             "end every QUIC connection when a stream's session ends");
  fs.IntVar(&f.quicMaxStreams, "quic-max-streams", 100,
              "streams a client may have open at once on one QUIC connection (0: none)");
  fs.IntVar(&f.quicSilentAfter, "quic-silent-after", 0,
              "a QUIC connection falls silent for good once sent this many bytes (0: never)");
  fs.BoolVar(&f.mux, "mux", false,
             "run the stream multiplexer over the connections of every non-QUIC listener");
}

Result<std::unique_ptr<Listener>> ListenQUIC(const std::string& address, QuicListenOptions o) {
  transport::quic::ServerConfig cfg;
  cfg.tls.certificate = o.certificate;
  cfg.tls.accept_early_data = o.accept_early_data;
  cfg.send_new_token = o.send_new_token;
  cfg.max_streams = o.max_streams;
  cfg.silent_after_bytes = o.silent_after_bytes;
  cfg.reset_secret = o.reset_secret;
  auto s = transport::quic::Server::Listen(address, cfg);
  if (!s.ok()) return s.error();
  // o is moved only here, after cfg has taken its values from it.
  return std::unique_ptr<Listener>(new QUICListener(std::move(*s), std::move(o)));
}

Result<std::vector<std::unique_ptr<Listener>>> ListenQUICFlags(
    const QuicMuxFlags& f, const std::function<Result<tlsconf::ServerSettings>()>& serverTLS,
    std::function<void(const std::string&)> log, const std::string& resetSecret) {
  std::vector<std::unique_ptr<Listener>> out;
  // Returning before serverTLS is called means that a server without QUIC addresses needs no
  // certificate here.
  if (f.quicListen.empty()) return out;
  auto ts = serverTLS();
  if (!ts.ok()) return ts.error();
  for (const auto& addr : Split(f.quicListen)) {
    QuicListenOptions o;
    o.certificate = ts->certificate;
    o.accept_early_data = !f.quicNo0RTT;
    o.send_new_token = !f.quicNoToken;
    o.close_on_stream_end = f.quicCloseOnStreamEnd;
    // A negative flag is raised to 0 before the cast; -1 cast directly would become
    // 18446744073709551615 streams.
    o.max_streams = static_cast<uint64_t>(std::max<int64_t>(f.quicMaxStreams, 0));
    o.silent_after_bytes = static_cast<uint64_t>(std::max<int64_t>(f.quicSilentAfter, 0));
    o.reset_secret = resetSecret;
    o.log = log;
    auto l = ListenQUIC(addr, o);
    if (!l.ok()) return Error::Wrap("listen " + addr, l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

}  // namespace nv::testserver
