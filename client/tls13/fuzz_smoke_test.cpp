// The fuzz entry point under g++: a few thousand random and mutated inputs per target, seeded
// from real messages, must all end in a value or an error.
#include <gtest/gtest.h>

#include <random>

#include "client/tls13/fuzz_entry.h"
#include "client/tls13/profiles.h"
#include "client/tls13/record.h"
#include "client/tls13/server_hello.h"

namespace nv::tls13 {
namespace {

// Prepends the byte that RunOne dispatches on. Values below kTargetCount pass through its modulo
// unchanged.
Bytes WithTarget(fuzz::Target t, ByteView body) {
  Bytes b(1 + body.size());
  b[0] = uint8_t(t);
  std::copy(body.begin(), body.end(), b.begin() + 1);
  return b;
}

// Builds an unencrypted record: type, version bytes 3 3, then a two-byte big-endian length. A
// 300-byte body gives length bytes 1 and 44.
Bytes Record(uint8_t type, const Bytes& body) {
  Bytes r(5 + body.size());
  r[0] = type, r[1] = 3, r[2] = 3, r[3] = uint8_t(body.size() >> 8), r[4] = uint8_t(body.size());
  std::copy(body.begin(), body.end(), r.begin() + 5);
  return r;
}

// Gives each target at least one structured input, so that mutations start near valid messages and
// get beyond the first length checks.
std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  for (const char* p : {"chrome", "firefox", "safari", "ios", "randomized"}) {
    auto st = BuildClientHello(*LookupProfile(p), {"example.com", {}, nullptr});
    seeds.push_back(WithTarget(fuzz::kClientHelloParse, st->raw));
    // The same hello is used twice, bare for the parser and wrapped in a record for the server,
    // which reads from a connection.
    seeds.push_back(WithTarget(fuzz::kServerHandshake, Record(kHandshake, st->raw)));
  }
  Bytes sh = MakeServerHello(Bytes(32, 7), 0x1301, 0x001d, Bytes(32, 9), false).Marshal();
  Bytes hrr = MakeServerHello(Bytes(32, 7), 0x1301, 0x0017, {}, true, Bytes{1, 2}).Marshal();
  seeds.push_back(WithTarget(fuzz::kServerHelloParse, sh));
  seeds.push_back(WithTarget(fuzz::kServerHelloParse, hrr));
  seeds.push_back(WithTarget(fuzz::kClientHandshake, Record(kHandshake, sh)));
  seeds.push_back(WithTarget(fuzz::kClientHandshake, Record(kHandshake, hrr)));
  seeds.push_back(
      WithTarget(fuzz::kExtensionsParse,
                 MarshalExtensionsMsg(kEncryptedExtensions, {{16, EncodeAlpn({"h2"})}})));
  // An empty context, then a list of 8 bytes: a 3-byte certificate length, 3 certificate bytes and
  // a 2-byte empty extension block.
  seeds.push_back(
      WithTarget(fuzz::kCertificateParse, Bytes{0, 0, 0, 8, 0, 0, 3, 0x30, 1, 0, 0, 0}));
  // Algorithm 2, an uncompressed length of 10, then 3 bytes of compressed data.
  seeds.push_back(
      WithTarget(fuzz::kCompressedCertificate, Bytes{0, 2, 0, 0, 10, 0, 0, 3, 1, 2, 3}));
  // Post-handshake: a ticket, a KeyUpdate that asks for ours, data, close_notify.
  Bytes post = {kHandshake,
                0,
                13,
                kNewSessionTicket,
                0,
                0,
                9,
                0,
                0,
                0,
                1,
                0,
                0,
                0,
                0,
                0,
                kHandshake,
                0,
                5,
                kKeyUpdate,
                0,
                0,
                1,
                1,
                kApplicationData,
                0,
                3,
                'a',
                'b',
                'c',
                kAlertRecord,
                0,
                2,
                1,
                0};
  // Each chunk in post is a type, a two-byte length and plaintext, the form PostHandshake unpacks.
  // The KeyUpdate chunk is 5 bytes long, which makes the sealer change keys before the data and
  // the alert.
  seeds.push_back(WithTarget(fuzz::kPostHandshakeRecords, post));
  seeds.push_back(WithTarget(fuzz::kProtectedRecords, Record(kApplicationData, Bytes(40, 1))));
  return seeds;
}

// There are no assertions: the test passes if every call to RunOne returns. Seeds run unmodified
// first, then 6000 inputs are derived from them.
TEST(FuzzSmoke, MutatedAndRandomInputsNeverCrash) {
  // A fixed seed makes the generator produce the same sequence of draws on every run.
  std::mt19937 rng(20261214);
  std::vector<Bytes> seeds = Seeds();
  for (const Bytes& s : seeds) fuzz::RunOne(s);
  for (int i = 0; i < 6000; ++i) {
    Bytes in = seeds[rng() % seeds.size()];
    switch (rng() % 5) {
      case 0:  // flip bytes
        // Indexes start at 1 here and in the other edits, so the target byte survives and the
        // mutated body reaches the same parser. Every seed has a body, which keeps the modulus
        // above zero.
        for (int k = 1 + rng() % 4; k > 0; --k)
          in[1 + rng() % (in.size() - 1)] ^= uint8_t(1 << (rng() % 8));
        break;
      case 1:  // truncate
        // At least one byte remains, so the shortest result is a target with an empty body.
        in.resize(1 + rng() % in.size());
        break;
      case 2:  // insert random bytes
        // Inserts 1 to 8 copies of one random byte, at any point after the target byte up to the
        // very end.
        in.insert(in.begin() + 1 + rng() % in.size(), 1 + rng() % 8, uint8_t(rng()));
        break;
      case 3:  // set a length-looking byte to an extreme
        in[1 + rng() % (in.size() - 1)] = (rng() % 2) ? 0xff : 0x00;
        break;
      default: {  // pure noise for a random target
        // Here the first byte is random as well, so the target changes along with the body.
        in.assign(1 + rng() % 600, 0);
        for (auto& b : in) b = uint8_t(rng());
      }
    }
    fuzz::RunOne(in);
  }
}

}  // namespace
}  // namespace nv::tls13
