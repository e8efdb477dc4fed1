// The WebSocket and HTTP/2 transports against peers nobody here wrote: the WebSocket opening
// handshake and framing (masking, fragments, ping, binary echo of every length class) against
// python3-websockets, and the HTTP/2 request as nghttpd (nghttp2-server) logs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client/transport/http2.h"
#include "client/transport/ws.h"
#include "common/encoding.h"
#include "common/net/socket.h"

extern char** environ;

namespace nv::transport {
namespace {

using Bytes = std::vector<uint8_t>;

// A child process whose standard output goes to a file; killed and reaped on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls (bounded) until `pred` holds: for a child process's start-up, which has no other signal.
template <typename F>
bool Eventually(F pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nv-peers-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

std::string ReadN(net::StreamConn& c, size_t n) {
  std::string s(n, '\0');
  auto r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(s.data()), n});
  EXPECT_TRUE(r.err.ok()) << r.err.Message();
  return s;
}

TEST(Peers, WebSocketAgainstPythonWebsockets) {
  TempDir tmp;
  std::string out = tmp.path + "/ws.out";
  Child server({"/usr/bin/python3", NV_WS_ECHO_PY}, out);
  ASSERT_TRUE(server.ok());
  int port = 0;
  ASSERT_TRUE(Eventually([&] {
    std::string s = ReadFileText(out);
    return s.rfind("port ", 0) == 0 && s.find('\n') != std::string::npos &&
           (port = std::stoi(s.substr(5))) > 0;
  })) << "python3-websockets echo server did not start";

  WebSocket ws;
  ws.Path = "/tunnel/x";
  auto conn = ws.Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto& c = **conn;
  // One Read never spans two messages: the first comes back alone.
  uint8_t buf[256];
  auto r = c.Read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(AsString({buf, r.n}), "path=/tunnel/x version=13");
  // A ping (answered underneath), then a message in three fragments.
  EXPECT_EQ(ReadN(c, 10), "fragmented");
  // Every length class of the frame header, each echoed as one binary message.
  for (size_t n :
       {size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    Bytes msg = Pattern(n);
    ASSERT_TRUE(c.Write(msg).err.ok());
    Bytes back(n);
    auto rr = net::ReadFull(c, back);
    ASSERT_TRUE(rr.err.ok()) << rr.err.Message();
    EXPECT_EQ(back, msg);
  }
  c.Close();
}

TEST(Peers, HTTP2RequestAsNghttpdSeesIt) {
  TempDir tmp;
  int port = 0;
  {
    auto l = net::TcpListener::Listen("127.0.0.1:0").value();
    port = l->Port();
  }
  std::string log = tmp.path + "/nghttpd.log";
  Child server({"/usr/sbin/nghttpd", "--no-tls", "-v", "--echo-upload", "-d", tmp.path,
                "--address=127.0.0.1", std::to_string(port)},
               log);
  ASSERT_TRUE(server.ok());
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Eventually([&] { return net::DialTCPTimeout(addr, std::chrono::seconds(1)).ok(); }))
      << "nghttpd did not start";

  // nghttpd answers an upload only once the body has ended, and the transport sends no body
  // byte before the answer: the dial runs into its time limit (on a fake clock) with only the
  // header block sent.
  rt::FakeClock clock;
  HTTP2 t;
  t.clock = &clock;
  auto dial = std::async(std::launch::async, [&] { return t.Dial(addr); });
  ASSERT_TRUE(Eventually(
      [&] { return ReadFileText(log).find("recv HEADERS frame") != std::string::npos; }));
  clock.Advance(kHTTP2HandshakeTimeout);
  auto conn = dial.get();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "http2: handshake timeout: context deadline exceeded");
  ASSERT_TRUE(
      Eventually([&] { return ReadFileText(log).find("recv DATA frame") != std::string::npos; }));
  server.Stop();
  std::string text = ReadFileText(log);
  // The request header block: every field the transport sets, and no END_STREAM (flags 0x04:
  // END_HEADERS alone), because the body follows as a stream.
  for (const std::string& want : std::vector<std::string>{
           "recv HEADERS frame <length=", "flags=0x04, stream_id=1>", ":method: POST", ":path: /",
           ":scheme: http", ":authority: " + addr, "content-type: application/octet-stream",
           "cache-control: no-cache", "[SETTINGS_ENABLE_PUSH(0x02):0]"}) {
    EXPECT_NE(text.find(want), std::string::npos) << "missing " << want << " in\n" << text;
  }
  // Giving up ended the body without a byte of it: one empty DATA frame with END_STREAM.
  EXPECT_NE(text.find("recv DATA frame <length=0, flags=0x01, stream_id=1>"), std::string::npos)
      << text;
  size_t pos = 0, frames = 0;
  while ((pos = text.find("recv DATA frame", pos)) != std::string::npos) ++frames, ++pos;
  EXPECT_EQ(frames, 1u) << text;
}

}  // namespace
}  // namespace nv::transport
