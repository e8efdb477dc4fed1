// What a stranger can send a device's peer socket: any datagram, from any address, to the
// manager's reader (links by tag and key, hello and data opening, rekey messages, the
// peer-to-us packet test), and any answer to a STUN request. The first input byte picks the
// reader; nothing may crash, hang or read out of bounds.
#include <cstdint>
#include <memory>

#include "client/peer/discover.h"
#include "client/peer/manager.h"

namespace {

using namespace nv;

// Two fixed members, so that tags and keys in the input can match a link.
std::shared_ptr<peer::Manager> Mgr() {
  static std::shared_ptr<peer::Manager> m = [] {
    peer::PeerKey me{}, a{}, b{};
    me.priv.fill(1);
    a.priv.fill(2);
    b.priv.fill(3);
    for (auto* k : {&me, &a, &b}) {
      auto pub = peer::x25519(k->priv, [] {
        peer::Key32 nine{};
        nine[0] = 9;
        return nine;
      }());
      k->Public = *pub;
    }
    peer::Settings s;
    s.bindAddr = "127.0.0.1:0";
    s.stunServers = std::vector<std::string>{};
    auto mgr = *peer::Manager::NewManager("http://127.0.0.1:9", "t", "n", me, s);
    peer::PeerRecord ra{"a", "n", {}, "10.7.0.2", a.PublicHex(), "", false};
    peer::PeerRecord rb{"b", "n", {}, "10.7.0.3", b.PublicHex(), "", true};
    mgr->apply({ra, rb}, "10.7.0.1");
    return mgr;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const auto from = *net::ResolveUDPAddr("127.0.0.1:4000");
      Mgr()->dispatch(in, from);
      while (Mgr()->IncomingCh()->TryRecv()) {
      }
      break;
    }
    case 1: {
      std::array<uint8_t, 12> tx{};
      if (in.size() >= 20) std::copy(in.begin() + 8, in.begin() + 20, tx.begin());
      (void)peer::parseSTUNResponse(in, tx);
      break;
    }
    default:
      (void)peer::parseMappedAddr(in);
      (void)peer::parseXORMappedAddr(in);
      (void)peer::isRekeyFrame(in);
      (void)peer::unstamp(in);
      break;
  }
  return 0;
}
