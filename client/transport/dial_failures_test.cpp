// What each transport says when its carrier cannot be had: the texts users and the tray
// application read, per transport and fault.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "client/transport/http2.h"
#include "client/transport/reality.h"
#include "client/transport/resolve.h"
#include "client/transport/tcp.h"
#include "client/transport/ws.h"
#include "common/net/socket.h"

namespace nv::transport {
namespace {

struct Hooks {
  net::ProtectFn protect;
  net::DialFn dial;
  rt::Clock* clock = nullptr;
};

// The four transports that dial a TCP carrier, each with the hooks and clock given.
std::vector<std::pair<std::string, std::function<TransportPtr(const Hooks&)>>> Transports() {
  return {
      {"tcp",
       [](const Hooks& h) {
         auto t = std::make_shared<TCP>();
         t->ProtectFn = h.protect;
         t->DialFn = h.dial;
         t->clock = h.clock;
         return TransportPtr(t);
       }},
      {"ws",
       [](const Hooks& h) {
         auto t = std::make_shared<WebSocket>();
         t->ProtectFn = h.protect;
         t->DialFn = h.dial;
         t->clock = h.clock;
         return TransportPtr(t);
       }},
      {"http2",
       [](const Hooks& h) {
         auto t = std::make_shared<HTTP2>();
         t->ProtectFn = h.protect;
         t->DialFn = h.dial;
         t->clock = h.clock;
         return TransportPtr(t);
       }},
      {"reality",
       [](const Hooks& h) {
         auto t = NewRealityClient(std::vector<uint8_t>(32, 7), {}, "example.com", "");
         t->ProtectFn = h.protect;
         t->DialFn = h.dial;
         t->clock = h.clock;
         return TransportPtr(t);
       }},
  };
}

// The carrier's text as each transport wraps it.
std::string Wrapped(const std::string& transport, const std::string& address,
                    const std::string& carrier) {
  if (transport == "ws") return carrier + " url=ws://" + address + "/";
  if (transport == "http2") return "Post \"http://" + address + "/\": " + carrier;
  return carrier;
}

class DialFailures : public ::testing::Test {
 protected:
  // Names stay on this machine: the resolver hands every name on unchanged.
  void SetUp() override {
    SetHostResolver([](const std::string& host) { return host; });
  }
  void TearDown() override { SetHostResolver(nullptr); }
};

TEST_F(DialFailures, EveryTransportKeepsTheCarriersText) {
  std::string refused;
  {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    refused = (*l)->LocalAddr().address;
  }
  const std::string unknown = "no-such-host.invalid:443";
  struct Case {
    std::string fault;
    std::string address;
    Hooks hooks;
    std::string carrier;  // a regular expression
  };
  std::vector<Case> cases = {
      {"refused", refused, {}, "dial tcp " + refused + ": connect: connection refused"},
      {"name not found", unknown, {}, "dial tcp: lookup no-such-host\\.invalid: no such host"},
      {"protect hook refuses", refused, {.protect = [](int) { return false; }},
       "protect fd [0-9]+ failed"},
      {"platform hook fails", refused, {.dial = [](const std::string&) { return -1; }},
       "platform socket for " + refused + ": fd -1"},
  };
  for (const auto& [name, make] : Transports()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.fault);
      auto r = make(c.hooks)->Dial(c.address);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(std::regex_match(r.error().Message(),
                                   std::regex(Wrapped(name, c.address, c.carrier))))
          << r.error().Message();
    }
  }
}

// A server that never completes the connect: the limit, on a fake clock, ends each dial with
// its transport's own timeout text.
TEST_F(DialFailures, ConnectThatNeverFinishes) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 holds one connection; the filler takes it, and later SYNs are dropped.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string hole = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto filler = net::DialTCPTimeout(hole, std::chrono::seconds(10));
  ASSERT_TRUE(filler.ok());

  const std::map<std::string, std::string> want = {
      {"tcp", "dial tcp " + hole + ": i/o timeout"},
      {"ws", "i/o timeout url=ws://" + hole + "/"},
      {"http2", "http2: handshake timeout: context deadline exceeded"},
      {"reality", "dial tcp " + hole + ": i/o timeout"},
  };
  for (const auto& [name, make] : Transports()) {
    SCOPED_TRACE(name);
    rt::FakeClock clock;
    auto t = make({.clock = &clock});
    Result<net::StreamConnPtr> r = Error::New("not dialled");
    std::thread dial([&] { r = t->Dial(hole); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(20));
    dial.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), want.at(name));
  }
  (*filler)->Close();
  ::close(lfd);
}

}  // namespace
}  // namespace nv::transport
