#include "client/auth/devicekey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/devicesign.h"
#include "common/encoding.h"

extern char** environ;

namespace nv::auth {
namespace {

namespace fs = std::filesystem;

// RFC 8032 section 7.1, test 1.
constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPubHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-auth-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(KeyFileTest, AcceptedForms) {
  std::string hex = std::string(kSeedHex) + kPubHex;
  // A PEM block whose body is 16 bytes of anything followed by 16 more and the seed: only the
  // last 32 bytes count.
  std::string body(32, '\x01');
  auto seed = *HexDecode(kSeedHex);
  body.append(seed.begin(), seed.end());
  std::string pem = "junk before\n-----BEGIN OPENSSH PRIVATE KEY-----\n" + Base64Encode(body) +
                    "\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"lower", hex + "\n"},
      {"upper split crlf", Upper(hex.substr(0, 70)) + "\r\n" + Upper(hex.substr(70)) + "\r\n"},
      {"spaces", " " + hex.substr(0, 10) + " " + hex.substr(10) + " "},
      {"pem", pem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("key", c.content);
    auto key = LoadKey(Path("key"));
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ(HexEncode(std::span<const uint8_t>(*key)), hex);
    EXPECT_EQ(PubKeyHex(*key), kPubHex);
  }
}

TEST_F(KeyFileTest, RefusedForms) {
  // openssl's own PKCS#8 Ed25519 PEM carries only 48 bytes: too short for the PEM form.
  std::string pkcs8 =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
      "-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"bare seed", std::string(kSeedHex) + "\n"},
      {"short pem", pkcs8},
      {"tab inside", std::string(kSeedHex) + "\t" + kPubHex},
      {"empty", ""},
      {"one hex digit too many", std::string(kSeedHex) + kPubHex + "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("key", c.content);
    auto key = LoadKey(Path("key"));
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().Is(ErrKeyFormat));
    EXPECT_EQ(key.error().Message(), "unrecognized key format: device key at " + Path("key") +
                                         " (expected 128-char hex or PEM Ed25519)");
  }
}

TEST_F(KeyFileTest, ReadFailures) {
  auto missing = LoadKey(Path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(missing.error().Message(), "open " + Path("nope") + ": no such file or directory");

  fs::create_directory(Path("adir"));
  auto dir = LoadKey(Path("adir"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "read device key: read " + Path("adir") + ": is a directory");
  // Only a missing file makes a new key; an unreadable one is reported as it is.
  EXPECT_EQ(LoadOrGenerateKey(Path("adir")).error().Message(), dir.error().Message());
}

TEST_F(KeyFileTest, GenerateOnceThenReuse) {
  auto first = LoadOrGenerateKey(Path("id.key"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(Path("id.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 129);
  std::string content = Read(Path("id.key"));
  EXPECT_EQ(content, HexEncode(std::span<const uint8_t>(*first)) + "\n");
  // The public half is the one the seed gives.
  auto kp = devicesign::KeyFromSeed(first->data());
  ASSERT_TRUE(kp);
  EXPECT_EQ(devicesign::PublicHex(*kp), PubKeyHex(*first));

  auto second = LoadOrGenerateKey(Path("id.key"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);

  auto failed = LoadOrGenerateKey(Path("missing-dir/id.key"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "save device key: open " + Path("missing-dir/id.key") + ": no such file or directory");
}

TEST(ParsePrivateKeyHex, Texts) {
  struct Case {
    std::string text;
    std::string want_err;
  } cases[] = {
      {std::string(kSeedHex) + "\r\n " + Upper(kPubHex), ""},
      {"zz", "device key: invalid hex: encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "device key: invalid hex: encoding/hex: odd length hex string"},
      {"ab\x07"
       "c",
       "device key: invalid hex: encoding/hex: invalid byte: U+0007"},
      {kSeedHex, "device key: expected 64 bytes, got 32"},
      {"", "device key: expected 64 bytes, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = ParsePrivateKeyHex(c.text);
    if (c.want_err.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().Message();
      EXPECT_EQ(PubKeyHex(*key), kPubHex);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Message(), c.want_err);
    }
  }
}

TEST(DeviceAddress, NormalisesCaseAndSpace) {
  EXPECT_EQ(DeviceAddress(kPubHex), "21fe31dfa1");
  EXPECT_EQ(DeviceAddress(Upper(kPubHex)), "21fe31dfa1");
  EXPECT_EQ(DeviceAddress(std::string(" \t") + kPubHex + "\n"), "21fe31dfa1");
  EXPECT_EQ(DeviceAddress("not hex"), "");
  EXPECT_EQ(DeviceAddress("abc"), "");
  EXPECT_EQ(DeviceAddress("  "), "");
}

// Runs argv, returns its exit status and what it wrote on standard output and error.
std::pair<int, std::string> RunProcess(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(KeyFileTest, SignedRequestVerifiesWithOpenSSL) {
  auto key = ParsePrivateKeyHex(std::string(kSeedHex) + kPubHex);
  ASSERT_TRUE(key.ok());
  std::string body = R"({"network":"home"})";
  int64_t ts = 1765000000;
  std::string header =
      SignDeviceRequest(*key, "POST", "api.example.com:8443", "/v1/devices?x=1", ts, AsBytes(body));

  std::string text =
      DeviceSignature("POST", "api.example.com:8443", "/v1/devices?x=1", ts, AsBytes(body));
  EXPECT_EQ(text, "POST\napi.example.com:8443\n/v1/devices?x=1\n1765000000\n" +
                      devicesign::Sha256Hex(body));

  const std::string prefix = std::string("pub=") + kPubHex + "; ts=1765000000; sig=";
  ASSERT_EQ(header.rfind(prefix, 0), 0u) << header;
  std::string sig_b64 = header.substr(prefix.size());
  ASSERT_EQ(sig_b64.size(), 88u);
  EXPECT_EQ(sig_b64.substr(86), "==");
  auto sig = Base64Decode(sig_b64);
  ASSERT_TRUE(sig);

  // An Ed25519 SubjectPublicKeyInfo is a fixed 12-byte prefix and the 32 key bytes.
  auto spki = *HexDecode(std::string("302a300506032b6570032100") + kPubHex);
  Write("pub.pem",
        "-----BEGIN PUBLIC KEY-----\n" + Base64Encode(spki) + "\n-----END PUBLIC KEY-----\n");
  Write("msg", text);
  Write("sig", std::string(sig->begin(), sig->end()));
  auto [status, out] =
      RunProcess({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", Path("pub.pem"), "-rawin",
                  "-in", Path("msg"), "-sigfile", Path("sig")});
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("Signature Verified Successfully"));

  // One changed line of the text no longer verifies.
  Write("msg", "GET" + text.substr(4));
  auto [bad_status, bad_out] =
      RunProcess({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", Path("pub.pem"), "-rawin",
                  "-in", Path("msg"), "-sigfile", Path("sig")});
  EXPECT_NE(bad_status, 0) << bad_out;
}

TEST(SignDeviceRequest, EmptyBodyAndSharedHeader) {
  auto key = ParsePrivateKeyHex(std::string(kSeedHex) + kPubHex);
  ASSERT_TRUE(key.ok());
  std::string text = DeviceSignature("GET", "h", "/", 7, {});
  EXPECT_EQ(text, "GET\nh\n/\n7\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The application builds the same header from the request's URL.
  auto kp = devicesign::KeyFromSeed(key->data());
  ASSERT_TRUE(kp);
  std::string body = "{}";
  auto app = devicesign::Header(*kp, "POST", "https://api.example.com/v1/auth?a=b", body, 42);
  ASSERT_TRUE(app);
  EXPECT_EQ(SignDeviceRequest(*key, "POST", "api.example.com", "/v1/auth?a=b", 42, AsBytes(body)),
            *app);
}

}  // namespace
}  // namespace nv::auth
