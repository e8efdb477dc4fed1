/*
 * Checks device signing, key parsing and the device ID against files on disk. Tests that use such
 * files first create a TempHome and then put a key file in place or leave it absent, so one call's
 * effect on the file can be seen by the next. Signatures are judged in two ways: by equality with
 * the result of the shared signing functions, and by the openssl command-line tool, which must be
 * on the path.
 */
#include "app/core/DeviceSigning.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <thread>

#include "app/core/AppPaths.h"
#include "app/core/DeviceID.h"
#include "app/core/DeviceKey.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "common/devicesign.h"

namespace ds = nv::devicesign;

namespace {

// The private seed and its matching public key, 64 hex digits each. Joined in this order they make
// the 128-character form of the key file.
constexpr char kSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPub[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Replaces the whole file, creating its folder first. The data is complete on disk once the
// function returns, because the QFile closes as it goes out of scope. A failed open ends only this
// helper; the calling test records the failure and goes on.
void writeFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

// Dereferences the optional path unchecked, so the support folder must be available when this is
// called.
QString keyPath() { return *AppPaths::identityKeyPath(); }

// "pub=..; ts=..; sig=.." -> its three values.
QMap<QString, QString> fields(const QString& header) {
  QMap<QString, QString> out;
  for (const QString& part : header.split("; ")) {
    // Splits at the first "=" only, since Base64 may end in "=" itself: "sig=ab==" gives eq 3 and
    // the value "ab==".
    qsizetype eq = part.indexOf('=');
    out.insert(part.left(eq), part.mid(eq + 1));
  }
  return out;
}

// Verifies an Ed25519 signature with the openssl command-line tool.
bool opensslVerifies(const TempHome& home, const QByteArray& pubRaw, const QByteArray& message,
                     const QByteArray& signature) {
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix and the raw key.
  QByteArray der = QByteArray::fromHex("302a300506032b6570032100") + pubRaw;
  // The 12-byte prefix and 32-byte key make 44 bytes, which is 60 Base64 characters, so the body
  // fits on a single PEM line.
  QByteArray pem = "-----BEGIN PUBLIC KEY-----\n" + der.toBase64() + "\n-----END PUBLIC KEY-----\n";
  writeFile(home.file("pub.pem"), pem);
  writeFile(home.file("msg.bin"), message);
  writeFile(home.file("sig.bin"), signature);
  QProcess p;
  // Ed25519 signs the message itself and not a digest of it, hence -rawin.
  p.start("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", home.file("pub.pem"), "-rawin",
                      "-in", home.file("msg.bin"), "-sigfile", home.file("sig.bin")});
  // False also covers a tool that could not be started, so a false result alone does not prove a
  // bad signature.
  if (!p.waitForFinished(30000)) return false;
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST(DeviceSigning, HeaderMatchesTheSharedCodeAndOpensslAcceptsIt) {
  TempHome home;
  writeFile(keyPath(), QByteArray(kSeed) + kPub);
  const QString url = "https://api.example.com:8445/v1/console/device-ticket?x=a%20b";
  const QByteArray body = R"({"a":1})";
  auto header = DeviceSigning::header("POST", QUrl(url), body, 1765700000);
  ASSERT_TRUE(header);
  // Built from the seed alone while the file holds both halves; equal headers show that the two
  // forms lead to the same key.
  auto key = ds::KeyFromIdentityText(kSeed);
  auto shared = ds::Header(*key, "POST", url.toStdString(), body.toStdString(), 1765700000);
  EXPECT_EQ(header->toStdString(), *shared);

  auto f = fields(*header);
  EXPECT_EQ(f.value("pub"), kPub);
  EXPECT_EQ(f.value("ts"), "1765700000");
  // 64 signature bytes in Base64: 22 groups of 4 characters, padding included.
  EXPECT_EQ(f.value("sig").size(), 88);
  QByteArray canonical = QByteArray::fromStdString(
      ds::CanonicalRequest("POST", url.toStdString(), 1765700000, body.toStdString()));
  // The port stays with the host and "%20" stays encoded. Only the lines before the body part are
  // compared here.
  EXPECT_TRUE(
      canonical.startsWith("POST\napi.example.com:8445\n/v1/console/device-ticket?x=a%20b\n"
                           "1765700000\n"));
  QByteArray sig = QByteArray::fromBase64(f.value("sig").toLatin1());
  EXPECT_TRUE(opensslVerifies(home, QByteArray::fromHex(kPub), canonical, sig));
  // One added byte must break the signature, which shows that the helper can reject as well as
  // accept.
  EXPECT_FALSE(opensslVerifies(home, QByteArray::fromHex(kPub), canonical + "x", sig));
}

TEST(DeviceSigning, AbsentAndEmptyBodySignAlike) {
  TempHome home;
  writeFile(keyPath(), kSeed);
  QUrl url("https://h.example/v1/config?");
  // Ed25519 signatures are deterministic, so with the same key, time and request whole headers can
  // be compared for equality.
  EXPECT_EQ(DeviceSigning::header("GET", url, std::nullopt, 5),
            DeviceSigning::header("GET", url, QByteArray(), 5));
  EXPECT_NE(DeviceSigning::header("GET", url, std::nullopt, 5),
            DeviceSigning::header("GET", url, QByteArray("x"), 5));
}

TEST(DeviceSigning, FirstSignatureCreatesAnOwnerOnlyKey) {
  TempHome home;
  ASSERT_FALSE(QFile::exists(keyPath()));
  auto header = DeviceSigning::header("GET", QUrl("https://h/"), std::nullopt, 1);
  ASSERT_TRUE(header);
  QByteArray file = readAll(keyPath());
  // Exactly seed and public key, with no line end after them.
  ASSERT_EQ(file.size(), 128);
  EXPECT_EQ(file, file.toLower());
  EXPECT_EQ(fileMode(keyPath()), 0600);
  EXPECT_EQ(fields(*header).value("pub").toLatin1(), file.right(64));
  EXPECT_EQ(DeviceSigning::currentKeyHex()->toLatin1(), file);  // stable once made

  DeviceSigning::wipeKey();
  EXPECT_FALSE(QFile::exists(keyPath()));
  // A new key is generated after the wipe, so it must differ from the old one.
  EXPECT_NE(DeviceSigning::currentKeyHex()->toLatin1(), file);
}

// Two first signatures at once end up with the one key that is on disk.
TEST(DeviceSigning, ConcurrentFirstUseAgreesOnOneKey) {
  TempHome home;
  std::optional<QString> a, b;
  // Each thread writes its own result, and both are joined before the results are read, so the
  // test itself adds no data race.
  std::thread t1([&] { a = DeviceSigning::currentKeyHex(); });
  std::thread t2([&] { b = DeviceSigning::currentKeyHex(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Agreement between the threads is not enough: the key they return must also be the one later
  // calls will load.
  EXPECT_EQ(a->toLatin1(), readAll(keyPath()));
}

TEST(DeviceSigning, KeyFileForms) {
  TempHome home;
  // Yields "none" when no header could be made; a real key has 64 characters, so the two cannot be
  // confused.
  auto pubOf = [] {
    auto h = DeviceSigning::header("GET", QUrl("https://h/"), std::nullopt, 1);
    return h ? fields(*h).value("pub") : QString("none");
  };
  writeFile(keyPath(), kSeed);  // seed only: public key derived
  EXPECT_EQ(pubOf(), kPub);
  writeFile(keyPath(), QByteArray("  ") + kSeed + kPub + "\n");
  auto padded = DeviceSigning::header("GET", QUrl("https://h/"), std::nullopt, 1);
  writeFile(keyPath(), QByteArray(kSeed) + kPub);
  // Equal headers mean that the surrounding blanks and the line end had no influence on the key.
  EXPECT_EQ(padded, DeviceSigning::header("GET", QUrl("https://h/"), std::nullopt, 1));

  QByteArray pem =
      "-----BEGIN PRIVATE "
      "KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END "
      "PRIVATE KEY-----\n";
  writeFile(keyPath(), pem);
  // Content that is present but not a usable key gives no signature, and unlike a blank file it
  // must not be overwritten, or an existing identity would be lost.
  EXPECT_EQ(pubOf(), "none");
  EXPECT_FALSE(DeviceSigning::enrollProof(1));
  EXPECT_EQ(readAll(keyPath()), pem);  // left in place

  writeFile(keyPath(), " \n");  // blank: replaced
  EXPECT_EQ(pubOf().size(), 64);
  EXPECT_EQ(readAll(keyPath()).size(), 128);
}

TEST(DeviceSigning, Proofs) {
  TempHome home;
  EXPECT_FALSE(DeviceSigning::selfRevokeProof());
  EXPECT_FALSE(QFile::exists(keyPath()));  // revocation never creates a key

  writeFile(keyPath(), kSeed);
  auto key = *ds::KeyFromIdentityText(kSeed);
  auto enroll = DeviceSigning::enrollProof(1700000000);
  auto pair = DeviceSigning::pairProof(1700000000);
  auto revoke = DeviceSigning::selfRevokeProof();
  ASSERT_TRUE(enroll && pair && revoke);
  EXPECT_EQ(enroll->pub, kPub);
  EXPECT_EQ(enroll->ts, 1700000000);
  EXPECT_EQ(revoke->pubKey, kPub);
  QByteArray pub = QByteArray::fromHex(kPub);
  EXPECT_TRUE(opensslVerifies(home, pub, QByteArray("norvane-enroll\n") + kPub + "\n1700000000",
                              QByteArray::fromBase64(enroll->sig.toLatin1())));
  EXPECT_TRUE(opensslVerifies(home, pub, QByteArray("norvane-pair\n") + kPub + "\n1700000000",
                              QByteArray::fromBase64(pair->sig.toLatin1())));
  // The revocation text carries no time, unlike the enrolment and pairing texts, which end with
  // one.
  EXPECT_TRUE(opensslVerifies(home, pub, QByteArray("norvane-revoke\n") + kPub,
                              QByteArray::fromBase64(revoke->sig.toLatin1())));
  EXPECT_EQ(enroll->sig.toStdString(), ds::EnrollProof(key, 1700000000)->sig);
}

TEST(DeviceKey, FromPrivateHexErrors) {
  struct Case {
    QString text;
    int code;
    QString description;
  };
  // 126 digits are valid hex but only 63 bytes, hence code 1. The last two texts have an even 128
  // characters, so they get past the odd-length error and fail on their content.
  const Case cases[] = {
      {QString(126, 'a'), 1, "expected 64-byte Ed25519 private key, got 63"},
      {QString(127, 'a'), 2, "invalid hex: odd length"},
      {QString(126, 'a') + "zz", 2, "invalid hex"},
      {QString(" ") + QString(127, 'a'), 2, "invalid hex"},  // no trimming
  };
  for (const Case& c : cases) {
    AppError err;
    EXPECT_FALSE(DeviceKey::fromPrivateHex(c.text, &err));
    EXPECT_EQ(err.domain, "DeviceKey");
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.description, c.description);
  }
  // A public half that does not match the seed is accepted; the export repairs it.
  auto k = DeviceKey::fromPrivateHex(QString(kSeed).toUpper() + QString(64, '0'));
  ASSERT_TRUE(k);
  // The input seed is upper case and the export lower case; the 64 zeros give way to the public
  // key derived from the seed.
  EXPECT_EQ(k->exportPrivateHex(), QString(kSeed) + kPub);
  EXPECT_EQ(hexEncoded(k->publicKey()), kPub);
  auto fresh = DeviceKey::generate();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(DeviceKey::fromPrivateHex(fresh->exportPrivateHex())->exportPrivateHex(),
            fresh->exportPrivateHex());
  auto sig = k->signature("leave:net1");
  EXPECT_TRUE(sig && sig->size() == 64);
}

TEST(DeviceID, CreatedOnceAndReadTrimmed) {
  TempHome home;
  QString id = DeviceID::loadOrCreate();
  EXPECT_EQ(id.size(), 32);
  EXPECT_EQ(id, id.toLower());
  EXPECT_FALSE(id.contains('-'));
  EXPECT_EQ(DeviceID::loadOrCreate(), id);
  // The stored text is taken as it is apart from the trimming: six characters are accepted
  // although a created ID has 32.
  writeFile(AppPaths::deviceIdPath(), "  abc123 \n");
  EXPECT_EQ(DeviceID::loadOrCreate(), "abc123");
}

}  // namespace
