// SOCKS mode over a browser-fingerprinted transport, for the end-to-end script while the
// program's start-up has no hook for -tls-fingerprint yet: the same accept loop and per-client
// code as nv-client -mode socks, with the transport from NewWithFingerprint.
//
//   socks_fp_proxy <transport> <profile> <server host:port> <socks addr> <key hex> <token>
#include <signal.h>

#include <iostream>

#include "client/clientapp/localproxy/socks.h"
#include "client/obfs/obfs.h"
#include "client/transport/ws_h2_fingerprint.h"
#include "common/encoding.h"

int main(int argc, char** argv) {
  using namespace nv;
  if (argc != 7) {
    std::cerr << "usage: socks_fp_proxy transport profile server socks key token\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  auto tr = transport::NewWithFingerprint(argv[1], argv[2]);
  if (!tr.ok()) {
    std::cerr << tr.error().Message() << "\n";
    return 1;
  }
  auto key = HexDecode(argv[5]);
  if (!key || key->size() != 32) {
    std::cerr << "key must be 64 hex digits\n";
    return 2;
  }
  clientapp::TunnelKey k{};
  std::copy(key->begin(), key->end(), k.begin());
  Error e = clientapp::RunSOCKS(k, argv[4], std::make_shared<clientapp::ServerHolder>(argv[3]),
                                std::make_shared<clientapp::TokenHolder>(argv[6]), "", tr->first,
                                std::make_shared<obfs::None>(),
                                std::make_shared<clientapp::DeviceKeyHolder>(), false, nullptr);
  std::cerr << e.Message() << "\n";
  return 1;
}
