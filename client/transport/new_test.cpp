/*
 * Pins down what callers of New can rely on: which concrete transport a name yields, the exact
 * error text for a name it doesn't know, and which fields the TCP maker fills. Nothing here dials
 * or listens, so the cases need no network.
 */
#include "client/transport/new.h"

#include <gtest/gtest.h>

#include "client/transport/tcp.h"

namespace nv::transport {
namespace {

TEST(New, Names) {
  struct {
    std::string name;
    std::string type;  // expected type, or empty when an error is expected
    std::string error;
  } cases[] = {
      {"tcp", "*transport.TCP", ""},
      {"TCP", "", "unknown transport \"TCP\" (choose: tcp, ws, http2, quic, quic+tcp)"},
      {"Quic", "", "unknown transport \"Quic\" (choose: tcp, ws, http2, quic, quic+tcp)"},
      {"", "", "unknown transport \"\" (choose: tcp, ws, http2, quic, quic+tcp)"},
      {"tcp\n", "", "unknown transport \"tcp\\n\" (choose: tcp, ws, http2, quic, quic+tcp)"},
      {"reality", "", "unknown transport \"reality\" (choose: tcp, ws, http2, quic, quic+tcp)"},
      {"ws", "*transport.WebSocket", ""},
      {"http2", "*transport.HTTP2", ""},
      {"quic", "*transport.QUIC", ""},
      {"quic+tcp", "*transport.Fallback", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = New(c.name, std::nullopt, {"/ignored"});
    if (c.type.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), c.error);
    } else {
      ASSERT_TRUE(t.ok()) << t.error().Message();
      EXPECT_EQ((*t)->TypeName(), c.type);
    }
  }
}

TEST(New, TCPKeepsTheTLSSettingsAndSetsNothingElse) {
  tlsconf::Settings s = tlsconf::Client(false);
  s.server_name = "tunnel.example";
  auto t = New("tcp", s);
  ASSERT_TRUE(t.ok());
  // New returns the base type, so the fields are reached by a cast; the pointer is valid only
  // while t holds the transport.
  auto* tcp = dynamic_cast<TCP*>(t->get());
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->TLSConfig.has_value());
  EXPECT_EQ(tcp->TLSConfig->server_name, "tunnel.example");
  EXPECT_FALSE(tcp->ProtectFn);
  EXPECT_FALSE(tcp->DialFn);
  EXPECT_EQ(tcp->DialTimeout, Duration::zero());

  // Absent settings must stay absent, since a present but default value would mean TLS.
  auto plain = New("tcp", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(dynamic_cast<TCP*>(plain->get())->TLSConfig.has_value());
}

}  // namespace
}  // namespace nv::transport
