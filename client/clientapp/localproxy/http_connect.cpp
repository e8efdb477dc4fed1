#include "client/clientapp/localproxy/http_connect.h"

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

void serveConnect(net::StreamConnPtr c, const OpenFunc& open, rt::Clock& clock) {
  struct CloseAtEnd {
    net::StreamConn* c;
    ~CloseAtEnd() {
      if (c) c->Close();
    }
  } closeClient{c.get()};

  if (c->SetDeadline(clock.Now() + kClientTimeout)) return;
  RequestHead head = ReadRequestHead(*c);
  switch (head.outcome) {
    case HeadOutcome::kOK:
      break;
    case HeadOutcome::kClosedEarly:
      return;
    case HeadOutcome::kTooLarge:
      return reply(*c, kReply431);
    case HeadOutcome::kMalformed:
      return reply(*c, kReply400);
  }
  if (head.line.method != "CONNECT") return reply(*c, kReply405);
  auto target = connectTarget(head.line.target);
  if (!target) return reply(*c, kReply400);
  if (c->SetDeadline(kNoDeadline)) return;
  closeClient.c = nullptr;  // open's from here on
  open(Request{std::move(c), std::move(*target), std::move(head.rest)});
}

Error ListenHTTPConnect(const std::string& addr, OpenFunc open, const rt::ContextPtr& ctx) {
  auto ln = net::TcpListener::Listen(addr);
  if (!ln) return Wrapf(ln.error(), "http-proxy: listen {}", addr);
  return ServeHTTPConnect(std::move(*ln), addr, std::move(open), ctx);
}

Error ServeHTTPConnect(std::shared_ptr<net::TcpListener> listener, const std::string& addr,
                       OpenFunc open, const rt::ContextPtr& ctx) {
  log::Printf("http-proxy: listening on {}", addr);

  auto shared = std::make_shared<const OpenFunc>(std::move(open));
  auto unhook = ctx->AfterFunc([listener] { listener->Close(); });
  net::AcceptLoop(
      *listener, ctx,
      [&](std::shared_ptr<net::FdConn> c) {
        rt::Go([client = net::StreamConnPtr(std::move(c)), shared] {
          serveConnect(client, *shared);
        });
      },
      [](const Error& e) { log::Printf("http-proxy: accept: {}", e); });
  unhook();
  listener->Close();
  return {};
}

}  // namespace nv::proxy
