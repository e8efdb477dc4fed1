#include "client/clientapp/localproxy/door.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/clientapp/localproxy/socks.h"
#include "client/crypto/cipher.h"
#include "common/net/socket.h"
#include "common/testutil_log.h"

namespace nv::clientapp {
namespace {

// A door that records what the shared set-up asked of it.
struct RecordingDoor : Door {
  bool announces = false;
  bool takesHandOver = true;
  std::vector<std::string> said;

  std::string FailureLine(SetupStage stage, const Error& err) override {
    said.push_back(stage == SetupStage::kDial ? "line dial" : "line establish");
    return "door: " + err.Message();
  }
  void Refused(const Error& why) override { said.push_back("refused: " + why.Message()); }
  net::StreamConnPtr HandOver(net::StreamConnPtr client) override {
    said.push_back("hand-over");
    return takesHandOver ? client : nullptr;
  }
  bool Announces() const override { return announces; }
};

// True when the far end of c has been closed: c reads the end of its stream.
bool PeerClosed(net::StreamConn& c) {
  c.SetReadDeadline(Clock_t::now() + std::chrono::seconds(10));
  uint8_t b[16];
  for (;;) {
    auto r = c.Read(b);
    if (r.err) return r.err.Is(ErrEOF) || r.err.Errno() == ECONNRESET;
  }
}

struct Ends {
  std::shared_ptr<net::FdConn> local, localPeer;    // the door's client and the program behind it
  tunnel::ConnPtr tunnel;                           // the set-up's result
  std::shared_ptr<net::FdConn> serverSide;          // the tunnel server's end of it
};

Ends MakeEnds() {
  Ends e;
  auto l = net::TcpPair();
  auto t = net::TcpPair();
  EXPECT_TRUE(l.ok() && t.ok());
  e.local = l->first;
  e.localPeer = l->second;
  std::array<uint8_t, 32> key{};
  e.tunnel = tunnel::Conn::NewConn(t->first, *crypto::Cipher::NewChaCha20(key));
  e.serverSide = t->second;
  return e;
}

// Whatever fails, the door tells it once in its own words, and the client is closed; a failure
// at the dial or the set-up reaches the door with its stage.
TEST(OpenThroughDoor, FailureIsToldByTheDoorAndClosesTheClient) {
  for (SetupStage stage : {SetupStage::kDial, SetupStage::kEstablish}) {
    LogLines logs;
    Ends e = MakeEnds();
    RecordingDoor door;
    OpenThroughDoor(
        e.local, "h:1", door,
        [&](SetupStage& s) -> Result<tunnel::ConnPtr> {
          s = stage;
          return Error::New("no way");
        },
        nullptr, nullptr);
    std::string line = stage == SetupStage::kDial ? "line dial" : "line establish";
    EXPECT_EQ(door.said, (std::vector<std::string>{line, "refused: no way"}));
    EXPECT_EQ(logs.Count("door: no way"), 1);
    EXPECT_TRUE(PeerClosed(*e.localPeer));
  }
}

// A client gone before the hand-over (an HTTP client that did not take its 200): the tunnel the
// set-up opened for it is closed, not left to the server's idle limit.
TEST(OpenThroughDoor, ClientGoneAtTheHandOverClosesTheTunnel) {
  Ends e = MakeEnds();
  RecordingDoor door;
  door.takesHandOver = false;
  OpenThroughDoor(e.local, "h:1", door, [&](SetupStage&) -> Result<tunnel::ConnPtr> { return e.tunnel; }, nullptr,
                  nullptr);
  EXPECT_EQ(door.said, (std::vector<std::string>{"hand-over"}));
  EXPECT_TRUE(PeerClosed(*e.serverSide));
  EXPECT_TRUE(PeerClosed(*e.localPeer));
}

// An open tunnel is relayed and counted; only a door that announces logs its opening and its end.
TEST(OpenThroughDoor, RelaysAndAnnouncesOnlyWhereTheDoorDoes) {
  for (bool announces : {false, true}) {
    LogLines logs;
    Ends e = MakeEnds();
    RecordingDoor door;
    door.announces = announces;
    auto counters = std::make_shared<tunnel::ByteCounters>();
    OpenThroughDoor(e.local, "db:5432", door, [&](SetupStage&) -> Result<tunnel::ConnPtr> { return e.tunnel; },
                    nullptr, counters);
    ASSERT_FALSE(net::WriteAll(*e.localPeer, std::array<uint8_t, 3>{'a', 'b', 'c'}).err);
    std::array<uint8_t, 32> key{};
    auto server = tunnel::Conn::NewConn(e.serverSide, *crypto::Cipher::NewChaCha20(key));
    auto frame = server->ReadFrame();
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    EXPECT_EQ(frame->str(), "abc");
    server->Close();
    EXPECT_TRUE(PeerClosed(*e.localPeer));
    if (announces) {
      EXPECT_GE(logs.Wait("tunnel closed ← db:5432"), 0);
      EXPECT_EQ(logs.Count("tunnel open → db:5432"), 1);
    } else {
      EXPECT_EQ(logs.Count("tunnel "), 0);
    }
    // The relay adds right after each read, on its own task.
    for (auto end = Clock_t::now() + std::chrono::seconds(10);
         counters->Out != 3 && Clock_t::now() < end;) {
      std::this_thread::yield();
    }
    EXPECT_EQ(counters->Out.load(), 3);
  }
}

}  // namespace
}  // namespace nv::clientapp
