/*
 * Checks the CONNECT head code from two sides: tables of accepted and refused strings for
 * connectTarget and ParseRequestLine, and whole request heads for the parser. A head reaches the
 * parser either through a loopback socket and the blocking reader (ReadFrom) or handed over in
 * chosen pieces without any I/O (FeedPieces). Both give a RequestHead, so ExpectSameHead can hold
 * one path against the other. Outcomes are compared as int, so a failed check prints numbers.
 */
#include "client/clientapp/localproxy/http_head.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/socket.h"

namespace nv::proxy {
namespace {

TEST(ConnectTarget, Table) {
  struct Case {
    std::string in;
    // An accepted target is at least a non-empty host joined to a port, so an empty string can't
    // be a real result and is free to mean refusal.
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"example.com:8443", "example.com:8443"},
      {"example.com", "example.com:443"},  // no port: 443
      {"Example.COM:443", "Example.COM:443"},
      {"10.0.0.1:22", "10.0.0.1:22"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::1]", "[::1]:443"},  // bracketed IPv6 without a port: 443 too
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%25eth0]:443", "[fe80::1%eth0]:443"},  // zone written as a URL escape
      {"host:0443", "host:0443"},                      // leading zeros stay
      {"host:1", "host:1"},
      {"host:65535", "host:65535"},
      {"b\xc3\xbc\x63her.example:443", "b\xc3\xbc\x63her.example:443"},  // non-ASCII passes
      {"host:0", ""},
      {"host:65536", ""},
      {"host:99999999999999999999", ""},
      {"host:", ""},
      {"host:+443", ""},
      {"host:abc", ""},
      {"[1.2.3.4]:443", ""},  // brackets need IPv6
      {"[1.2.3.4]", ""},
      {"[example.com]:443", ""},
      {"[fe80::1%eth0]:443", ""},  // unescaped "%"
      {"[::1]x:443", ""},
      {"[::1:443", ""},
      {"::1:443", ""},  // IPv6 needs brackets
      {":443", ""},
      {"", ""},
      {"/path", ""},
      {"http://example.com:443", ""},
      {"example.com:443/", ""},
      {"example.com:443?", ""},  // even an empty query
      {"example.com:443?x=1", ""},
      {"example.com:443#frag", ""},
      {"user@example.com:443", ""},
      {"user:pw@example.com:443", ""},
      {"exa mple.com:443", ""},
      {"example.com\t:443", ""},
      {"example.com\x7f:443", ""},
      {std::string("exa\0mple:443", 12), ""},
      {"exa%41mple:443", ""},
      {"a[b]:443", ""},
      {"exa{mple}:443", ""},
      {"a:b:443", ""},
  };
  for (const auto& c : cases) {
    auto got = connectTarget(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << "accepted " << c.in << " as " << (got.ok() ? *got : "");
    } else {
      // ASSERT, because the next line dereferences got. A failure here leaves the whole test, so
      // the rows after it are not run.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Pins the order of the checks as well as the texts: each input passes the checks before the one
// it names. "a b:1" holds none of "/?#@" and so gets as far as the space check, and "host:0"
// splits and has a valid host before its port is refused.
TEST(ConnectTarget, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"/x", "CONNECT requires a host and optional port"},
      {"a b:1", "invalid character in CONNECT destination"},
      {":443", "invalid CONNECT host or port"},
      {"[1.2.3.4]:443", "CONNECT brackets require an IPv6 address"},
      {"host:0", "CONNECT port must be between 1 and 65535"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(connectTarget(in).error().Message(), want) << in;
  }
}

TEST(ParseRequestLine, Table) {
  struct Case {
    std::string line;
    bool ok;
  };
  // The line is cut at its first two spaces only, and the refusals follow from that. A trailing "
  // extra" becomes part of the version, which must be exactly 8 characters; a double space leaves
  // an empty target; a leading space leaves an empty method.
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1", true},
      {"CONNECT example.com:443 HTTP/1.0", true},
      {"GET / HTTP/1.1", true},
      {"GET http://example.com/ HTTP/1.1", true},
      {"OPTIONS * HTTP/1.1", true},
      {"PRI * HTTP/2.0", true},
      {"GET foo HTTP/1.1", false},  // neither path nor absolute URI
      {"CONNECT example.com:443", false},
      {"CONNECT", false},
      {"", false},
      {"CONNECT example.com:443 HTTP/1.1 extra", false},
      {"CONNECT example.com:443 HTTP/11", false},
      {"CONNECT example.com:443 http/1.1", false},
      {"CONNECT  HTTP/1.1", false},  // empty target
      {"CON(NECT a:1 HTTP/1.1", false},
      {" CONNECT a:1 HTTP/1.1", false},
      {"CONNECT a\x01:1 HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    auto got = ParseRequestLine(c.line);
    EXPECT_EQ(got.ok(), c.ok) << c.line << ": " << got.error().Message();
  }
  // The table checks only the verdict; this checks where the parts are cut and that the target
  // keeps its brackets and port as sent.
  auto rl = ParseRequestLine("CONNECT [::1]:22 HTTP/1.1");
  ASSERT_TRUE(rl.ok());
  EXPECT_EQ(rl->method, "CONNECT");
  EXPECT_EQ(rl->target, "[::1]:22");
  EXPECT_EQ(rl->proto, "HTTP/1.1");
}

// Sends `input` from the far end of a loopback pair (then half-closes it when asked) and reads
// the head at the near end.
RequestHead ReadFrom(const std::string& input, bool closeAfter) {
  auto pair = net::TcpPair();
  EXPECT_TRUE(pair.ok());
  auto [client, server] = *pair;
  // The write needs its own thread: the longest input is 131072 bytes, which may not fit in the
  // socket buffers, and the reader that drains them runs on this thread. input is captured by
  // reference, which holds because the thread is joined before the return.
  std::thread writer([&, client = client] {
    (void)net::WriteAll(*client, {reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    if (closeAfter) client->CloseWrite();
  });
  // Bounds the test: if the parser failed to decide a head on a connection left open, the read
  // would otherwise wait for good.
  server->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
  RequestHead h = ReadRequestHead(*server);
  // Must come before the join. With an input past the limit the reader stops early, and the writer
  // may still be waiting in WriteAll for room that no one will make.
  client->Close();
  writer.join();
  return h;
}

TEST(ReadRequestHead, Outcomes) {
  // As long as the whole limit, so a head with this in one field can't fit. Doubled, it is a
  // request line with no newline: the limit runs out first, and that outranks the syntax error.
  const std::string big(kMaxHeadBytes, 'a');
  struct Case {
    std::string name;
    std::string input;
    // True for the inputs that leave the head open, which only the end of the stream decides. The
    // others must be decided from their bytes alone.
    bool closeAfter;
    HeadOutcome want;
  };
  const Case cases[] = {
      {"plain", "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n", false, HeadOutcome::kOK},
      {"bare LF", "CONNECT a:1 HTTP/1.1\nHost: a:1\n\n", false, HeadOutcome::kOK},
      {"no headers", "CONNECT a:1 HTTP/1.1\r\n\r\n", false, HeadOutcome::kOK},
      {"folded header", "CONNECT a:1 HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", false, HeadOutcome::kOK},
      {"nothing sent", "", true, HeadOutcome::kClosedEarly},
      {"cut in the request line", "CONN", true, HeadOutcome::kMalformed},
      {"no empty line", "CONNECT a:1 HTTP/1.1\r\nHost: a\r\n", true, HeadOutcome::kMalformed},
      {"blank first line", "\r\nCONNECT a:1 HTTP/1.1\r\n\r\n", false, HeadOutcome::kMalformed},
      {"field without colon", "CONNECT a:1 HTTP/1.1\r\nHost a\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"space before colon", "CONNECT a:1 HTTP/1.1\r\nHost : a\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"leading white space", "CONNECT a:1 HTTP/1.1\r\n X: a\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"two Hosts", "CONNECT a:1 HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"bad Content-Length", "CONNECT a:1 HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"unequal Content-Lengths",
       "CONNECT a:1 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"odd Transfer-Encoding", "CONNECT a:1 HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"head over the limit", "CONNECT a:1 HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", false,
       HeadOutcome::kTooLarge},
      {"endless request line", big + big, false, HeadOutcome::kTooLarge},
  };
  for (const auto& c : cases) {
    RequestHead h = ReadFrom(c.input, c.closeAfter);
    EXPECT_EQ(static_cast<int>(h.outcome), static_cast<int>(c.want))
        << c.name << ": " << h.err.Message();
  }
}

TEST(ReadRequestHead, HeadThatFillsTheLimitExactly) {
  std::string head = "CONNECT a:1 HTTP/1.1\r\nX: ";
  // 25 bytes are there already and 4 are kept for the two line ends, so 65507 fillers bring the
  // head to 65536. It passes because the parser decides on the last byte before Feed looks at the
  // used-up limit.
  head += std::string(kMaxHeadBytes - head.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxHeadBytes);
  RequestHead h = ReadFrom(head, false);
  EXPECT_EQ(static_cast<int>(h.outcome), static_cast<int>(HeadOutcome::kOK)) << h.err.Message();
}

TEST(ReadRequestHead, KeepsTheBytesAfterTheHead) {
  // Relies on the tail arriving in the same read as the head: the reader stops once the head is
  // decided, and bytes still in the socket then would not be in rest.
  RequestHead h = ReadFrom("CONNECT a:1 HTTP/1.1\r\n\r\n\x16\x03\x01hello", false);
  ASSERT_EQ(static_cast<int>(h.outcome), static_cast<int>(HeadOutcome::kOK));
  EXPECT_EQ(h.line.target, "a:1");
  EXPECT_EQ(h.rest, "\x16\x03\x01hello");
}

// What the parser makes of input handed over in pieces cut at `cuts` (as reads of whatever has
// come would hand it), ended afterwards when closeAfter. The bytes it was not handed because the
// head was decided first are put behind rest: they stay in the socket for the relay.
RequestHead FeedPieces(const std::string& in, const std::vector<size_t>& cuts, bool closeAfter) {
  HeadParser p;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  // Cuts must ascend and stay within the input. Cuts {4} on 10 bytes give the pieces 0 to 4 and 4
  // to 10.
  for (size_t end : ends) {
    while (at < end && !p.Done()) {
      // Never more than Want(): Feed drops what exceeds the limit without saying so, and at would
      // then step over bytes the parser never took.
      size_t n = std::min(end - at, p.Want());
      p.Feed({reinterpret_cast<const uint8_t*>(in.data()) + at, n});
      at += n;
    }
  }
  if (!p.Done() && closeAfter) p.End(ErrEOF);
  EXPECT_TRUE(p.Done());
  RequestHead h = p.Take();
  // With a 35-byte head and 8 bytes behind it, a cut at 37 leaves 2 bytes in rest and adds the
  // other 6 here; a cut at 35 adds all 8. The result is the same for every cut.
  h.rest += in.substr(at);
  return h;
}

void ExpectSameHead(const RequestHead& got, const RequestHead& want, const std::string& what) {
  EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(want.outcome)) << what;
  EXPECT_EQ(got.line.method, want.line.method) << what;
  EXPECT_EQ(got.line.target, want.line.target) << what;
  EXPECT_EQ(got.line.proto, want.line.proto) << what;
  EXPECT_EQ(got.err.Message(), want.err.Message()) << what;
  // For a refused head the parser leaves rest empty, and FeedPieces still adds the bytes it did
  // not hand over. That number depends on the cuts, so comparing it would fail for no reason.
  if (want.outcome == HeadOutcome::kOK) {
    EXPECT_EQ(got.rest, want.rest) << what;
  }
}

// Wherever the reads happen to cut the input, and whether it comes byte by byte or all at once,
// the head is decided alike and no byte behind it is lost or repeated.
TEST(HeadParser, SplitAtEveryByteOrCoalesced) {
  const struct {
    std::string input;
    bool closeAfter;
    HeadOutcome want;
  } cases[] = {
      {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n\x16\x03\x01hello", false, HeadOutcome::kOK},
      {"CONNECT a:1 HTTP/1.1\nX-A: b\n c\n\t d\n\nrest", false, HeadOutcome::kOK},
      {"CONNECT [::1]:8 HTTP/1.1\r\n\r\n", false, HeadOutcome::kOK},
      {"CONNECT a:1 HTTP/1.1\r\n X: a\r\n\r\n", false, HeadOutcome::kMalformed},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", false, HeadOutcome::kMalformed},
      {"CONNECT a:1 HTTP/1.1\r\nX-A: b\r\n c\r\nBad Field\r\n\r\n", false,
       HeadOutcome::kMalformed},
      {"hello\r\n\r\n", false, HeadOutcome::kMalformed},
      {"CONN", true, HeadOutcome::kMalformed},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n", true, HeadOutcome::kMalformed},
      {"CONNECT a:1 HTTP/1.1\r\nX: b\r\n c", true, HeadOutcome::kMalformed},
      {"", true, HeadOutcome::kClosedEarly},
  };
  for (const auto& c : cases) {
    // The reference for the other runs: each input is under 4096 bytes, so without cuts it goes in
    // as one piece. The assertion ties it to the table before anything is compared with it.
    RequestHead whole = FeedPieces(c.input, {}, c.closeAfter);
    ASSERT_EQ(static_cast<int>(whole.outcome), static_cast<int>(c.want))
        << c.input << ": " << whole.err.Message();
    // The blocking reader over a socket is the same parser: same verdict.
    ExpectSameHead(ReadFrom(c.input, c.closeAfter), whole, "socket: " + c.input);
    std::vector<size_t> everyByte;
    // Cuts strictly inside the input, none when it is empty. They fall between "\r" and "\n",
    // where the line must wait, and right after a line end, where the parser can't know yet
    // whether the field is folded.
    for (size_t k = 1; k < c.input.size(); ++k) {
      ExpectSameHead(FeedPieces(c.input, {k}, c.closeAfter), whole,
                     "cut at " + std::to_string(k) + ": " + c.input);
      everyByte.push_back(k);
    }
    ExpectSameHead(FeedPieces(c.input, everyByte, c.closeAfter), whole, "bytewise: " + c.input);
  }
}

// The limit counts every byte taken, whatever the pieces: a head that ends on the limit's last
// byte is whole, one byte more is too large.
TEST(HeadParser, LimitAcrossPieces) {
  std::string head = "CONNECT a:1 HTTP/1.1\r\nX: ";
  head += std::string(kMaxHeadBytes - head.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxHeadBytes);
  std::string over = head;
  // Offset 30 lies inside the run of x, which starts at 25, so the head stays well-formed and is
  // only one byte too long: the final "\n" falls outside the limit.
  over.insert(30, "y");
  // After the cut the pieces are up to 4096 bytes again, so these values shift where the reads
  // meet the limit. The last one leaves a single byte to decide the head.
  for (size_t cut : {size_t(1), size_t(4095), size_t(4096), kMaxHeadBytes - 1}) {
    EXPECT_EQ(static_cast<int>(FeedPieces(head, {cut}, false).outcome),
              static_cast<int>(HeadOutcome::kOK))
        << cut;
    EXPECT_EQ(static_cast<int>(FeedPieces(over, {cut}, false).outcome),
              static_cast<int>(HeadOutcome::kTooLarge))
        << cut;
  }
}

}  // namespace
}  // namespace nv::proxy
