#include "client/clientapp/localproxy/http_connect.h"

#include <array>
#include <atomic>
#include <cstring>

#include "client/clientapp/localproxy/http_head.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"

namespace nv::proxy {

namespace {

// Reply write errors change nothing: the connection is closed right after either way.
void reply(net::StreamConn& c, std::string_view text) {
  (void)net::WriteAll(c, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace

net::IoResult peekedConn::Read(std::span<uint8_t> b) {
  if (off_ < buffered_.size()) {
    size_t n = std::min(b.size(), buffered_.size() - off_);
    std::memcpy(b.data(), buffered_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  return inner_->Read(b);
}

Error peekedConn::WaitReadable() {
  if (off_ < buffered_.size()) return {};
  return inner_->WaitReadable();
}

void AnswerFailed(net::StreamConn& client, rt::Clock& clock) {
  if (client.SetDeadline(clock.Now() + kClientTimeout)) return;
  reply(client, kReply502);
}

net::StreamConnPtr AnswerOpened(net::StreamConnPtr client, std::string rest, rt::Clock& clock) {
  if (client->SetDeadline(clock.Now() + kClientTimeout)) return nullptr;
  auto w = net::WriteAll(*client,
                         {reinterpret_cast<const uint8_t*>(kReply200.data()), kReply200.size()});
  if (w.err || w.n < kReply200.size()) return nullptr;
  if (client->SetDeadline(kNoDeadline)) return nullptr;
  if (rest.empty()) return client;
  return std::make_shared<peekedConn>(std::move(client), std::move(rest));
}

namespace {

// One head being read. Steps never overlap: the next is started only by the watch's callback,
// registered as the last thing a step does. The timer may decide the head while a step runs;
// `ended` decides which of the two calls done.
struct PendingHead : std::enable_shared_from_this<PendingHead> {
  std::shared_ptr<net::FdConn> conn;
  std::function<void(RequestHead)> done;
  HeadParser parser;
  std::array<uint8_t, kHeadReadSize> buf{};
  std::atomic<bool> ended{false};
  rt::TimerPtr limit;

  void End(RequestHead h) {
    if (ended.exchange(true)) return;
    if (limit) limit->Stop();
    auto d = std::move(done);
    d(std::move(h));
  }

  void Step() {
    while (!ended.load()) {
      net::IoResult r = conn->TryRead({buf.data(), parser.Want()});
      if (r.n > 0 && parser.Feed({buf.data(), r.n})) return End(parser.Take());
      if (r.err) {
        parser.End(r.err);
        return End(parser.Take());
      }
      if (r.n == 0) {
        // Nothing yet: the watch holds this client until it speaks, ends or the limit closes it.
        if (!conn->NotifyReadable([self = shared_from_this()] { self->Step(); })) {
          parser.End(ErrClosed);
          End(parser.Take());
        }
        return;
      }
    }
  }
};

}  // namespace

void ReadRequestHeadAsync(std::shared_ptr<net::FdConn> c, rt::Clock& clock,
                          std::function<void(RequestHead)> done) {
  auto p = std::make_shared<PendingHead>();
  p->conn = std::move(c);
  p->done = std::move(done);
  // The timer does not keep the head: the watch does while it waits, and once it is decided
  // there is nothing left to time. Its verdict is the one a read deadline gives.
  p->limit = clock.AfterFunc(kClientTimeout, [weak = std::weak_ptr<PendingHead>(p)] {
    if (auto self = weak.lock()) {
      RequestHead h;
      h.outcome = HeadOutcome::kMalformed;
      h.err = ErrTimeout;
      self->End(std::move(h));
    }
  });
  p->Step();
}

void serveConnect(std::shared_ptr<net::FdConn> c, OpenFunc open, rt::Clock& clock) {
  ReadRequestHeadAsync(c, clock, [c, open = std::move(open)](RequestHead head) {
    std::string_view answer;
    switch (head.outcome) {
      case HeadOutcome::kOK:
        break;
      case HeadOutcome::kClosedEarly:
        break;
      case HeadOutcome::kTooLarge:
        answer = kReply431;
        break;
      case HeadOutcome::kMalformed:
        // A client that let its time run out has no time left to take an answer either.
        if (!head.err.IsKind(ErrKind::kTimeout)) answer = kReply400;
        break;
    }
    if (head.outcome == HeadOutcome::kOK) {
      auto target = connectTarget(head.line.target);
      if (head.line.method != "CONNECT") {
        answer = kReply405;
      } else if (!target) {
        answer = kReply400;
      } else {
        return open(Request{c, std::move(*target), std::move(head.rest)});
      }
    }
    // The few bytes of an answer fit in any socket a client has just opened: one try, on the
    // thread that decided the head, and the client is closed whatever came of it.
    if (!answer.empty()) {
      (void)c->TryWrite({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    }
    c->Close();
  });
}

Error ListenHTTPConnect(const std::string& addr, OpenFunc open, const rt::ContextPtr& ctx) {
  auto ln = net::TcpListener::Listen(addr, net::ListenFor::kRelays);
  if (!ln) return Wrapf(ln.error(), "http-proxy: listen {}", addr);
  return ServeHTTPConnect(std::move(*ln), addr, std::move(open), ctx);
}

Error ServeHTTPConnect(std::shared_ptr<net::TcpListener> listener, const std::string& addr,
                       OpenFunc open, const rt::ContextPtr& ctx) {
  log::Printf("http-proxy: listening on {}", addr);

  auto shared = std::make_shared<const OpenFunc>(std::move(open));
  auto unhook = ctx->AfterFunc([listener] { listener->Close(); });
  net::AcceptOnWatch(
      *listener, ctx,
      [&](std::shared_ptr<net::FdConn> c) {
        // The head is read on the watch; a worker is taken only once there is a tunnel to open.
        serveConnect(std::move(c), *shared);
      },
      [](const Error& e) { log::Printf("http-proxy: accept: {}", e); });
  unhook();
  listener->Close();
  return {};
}

}  // namespace nv::proxy
