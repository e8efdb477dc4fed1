// The one-shot sign-in through the client, with stand-in client programs (shell scripts) for
// the process handling, and the readers of its output. The real client over REALITY is in
// RealityBootstrapE2E_test.cpp.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/core/Preferences.h"
#include "app/service/AuthService.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

class RealityBootstrapTest : public ::testing::Test {
 protected:
  // A client program that records its arguments and input, then runs body.
  void client(const QString& body) {
    const QString path = dir.filePath("nv-client");
    writeFileForTest(
        path, ("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.filePath("args") + "'\n" + body + "\n")
                  .toUtf8());
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    AuthService::setClientLocator([path] { return path; });
  }
  ServiceResult<QJsonObject> exchange(const QJsonObject& request = {{"email", "a@b.c"}},
                                      const QString& fingerprint = QString()) {
    AuthService::RealityParams p{"PUB", "ab12", "www.example.com", fingerprint};
    return QCoro::waitFor(AuthService::realityBootstrap("vpn.example:8446", p, request));
  }
  QStringList args() {
    return QString::fromUtf8(readAll(dir.filePath("args"))).split('\n', Qt::SkipEmptyParts);
  }
  void TearDown() override { AuthService::setClientLocator({}); }
  QTemporaryDir dir;
};

TEST_F(RealityBootstrapTest, ArgumentsAndRequest) {
  client("cat > '" + dir.filePath("stdin") + "'; echo '{\"accessToken\":\"t\"}'");
  auto r = exchange({{"email", "a@b.c"}, {"v2", true}});
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  EXPECT_EQ(r->value("accessToken").toString(), "t");
  EXPECT_EQ(args(), (QStringList{"-transport", "reality", "-server", "vpn.example:8446",
                                 "-reality-public-key", "PUB", "-reality-short-id", "ab12",
                                 "-reality-server-name", "www.example.com", "-reality-fingerprint",
                                 "chrome", "-auth-bootstrap"}));
  QByteArray in = readAll(dir.filePath("stdin"));
  EXPECT_TRUE(in.endsWith("}\n"));
  EXPECT_EQ(QJsonDocument::fromJson(in).object(), (QJsonObject{{"email", "a@b.c"}, {"v2", true}}));

  exchange({}, "Firefox");
  EXPECT_EQ(args().value(11), "Firefox");
}

TEST_F(RealityBootstrapTest, Outcomes) {
  struct Case {
    const char* name;
    const char* script;
    QString want;  // the error's text; "" = an answer
  } cases[] = {
      {"object after a log line", "echo 'tls enabled'; echo '{\"key\":\"k\"}'; echo", ""},
      {"later object wins", "echo '{\"key\":\"a\"}'; echo '  {\"key\":\"b\"}'", ""},
      {"error not a text", "echo '{\"error\":5,\"key\":\"k\"}'", ""},
      {"invalid credentials", "echo '{\"error\":\"Invalid Email or Password\"}'",
       "Invalid email or password"},
      {"fatal", "echo '{\"error\":\"token expired or invalid\"}'",
       "Authentication rejected — sign in again"},
      {"other error", "echo '{\"error\":\"v2 sign-in needs a device key\"}'",
       "v2 sign-in needs a device key"},
      {"fatal line on stderr",
       "echo '2026/01/01 10:00:00 reality: server-name=x' >&2; echo '2026/01/01 10:00:01 dial: "
       "refused' >&2; exit 1",
       "2026/01/01 10:00:01 dial: refused"},
      {"only informational lines",
       "echo 'reality: server-name=x' >&2; echo 'uTLS enabled (chrome)' >&2; exit 1",
       "uTLS enabled (chrome)"},
      // The client's own words on a failed dial, as the sign-in window says them.
      {"not a REALITY server",
       "echo '2026/01/01 10:00:01 dial: reality: tls handshake: EOF' >&2; exit 1",
       "The server at this address ended the REALITY handshake: it does not serve REALITY there. "
       "Check the server address, or choose the server's transport in Settings, under Advanced"},
      {"another REALITY server",
       "echo 'dial: reality: tls handshake: server cert signature mismatch (not our REALITY "
       "server)' >&2; exit 1",
       "The server at this address is not the REALITY server these settings name. Check the "
       "public key and server name in Settings, under Advanced"},
      {"refused", "echo 'dial: dial tcp 127.0.0.1:9: connect: connection refused' >&2; exit 1",
       "Nothing answers at the server address (connection refused). Check the server address "
       "and port"},
      {"no answer", "echo 'dial: dial tcp 192.0.2.1:8446: i/o timeout' >&2; exit 1",
       "The server did not answer in time. Check the server address and port, and this "
       "computer's connection"},
      {"other words stay", "echo 'reality: tls handshake: EOF' >&2; exit 1",
       "reality: tls handshake: EOF"},
      {"the client's answer names the failure",
       "echo '{\"error\":\"dial: reality: tls handshake: EOF\"}'",
       "The server at this address ended the REALITY handshake: it does not serve REALITY there. "
       "Check the server address, or choose the server's transport in Settings, under Advanced"},
      {"no output, status 0", "true", "nv-client -auth-bootstrap produced no output"},
      {"no output, status 1", "exit 1", "nv-client -auth-bootstrap failed (exit 1)"},
      {"text that is not JSON", "echo '  something odd  '", "something odd"},
      {"ends before reading its input", "exec 0<&-; echo '{\"ok\":true}'", ""},
  };
  Preferences::standard().setValue("appLanguage", "en");
  for (const auto& c : cases) {
    client(c.script);
    auto r = exchange();
    if (c.want.isEmpty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().description().toStdString();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().description(), c.want) << c.name;
    }
  }
  client("echo '{\"key\":\"a\"}'; echo '{\"key\":\"b\"}'");
  EXPECT_EQ(exchange()->value("key").toString(), "b");

  Preferences::standard().setValue("appLanguage", "ru");
  client("echo 'dial: reality: tls handshake: EOF' >&2; exit 1");
  auto r = exchange();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().description().startsWith("Сервер по этому адресу прервал рукопожатие"))
      << r.error().description().toStdString();
  Preferences::standard().remove("appLanguage");
}

TEST_F(RealityBootstrapTest, ChildThatFloodsItsPipesStillEnds) {
  // Far more than a pipe holds, on both pipes, before any answer.
  client(
      "head -c 3000000 /dev/zero | tr '\\0' 'e' >&2; head -c 3000000 /dev/zero | tr '\\0' 'o'; "
      "echo; echo '{\"key\":\"k\"}'");
  auto r = exchange();
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  EXPECT_EQ(r->value("key").toString(), "k");
}

TEST_F(RealityBootstrapTest, ClientMissingOrNotStartable) {
  AuthService::setClientLocator([] { return std::nullopt; });
  auto missing = exchange();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description(),
            "nv-client not found — place it at /usr/local/bin/nv-client");

  const QString notExecutable = dir.filePath("plain");
  writeFileForTest(notExecutable, "not a program");
  AuthService::setClientLocator([notExecutable] { return notExecutable; });
  auto failed = exchange();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(AuthError::Kind::network));
  EXPECT_FALSE(failed.error().description().isEmpty());
}

TEST(BootstrapJSONTest, Reading) {
  EXPECT_EQ(AuthService::bootstrapJSON("{\"a\":1}"), (QJsonObject{{"a", 1}}));
  EXPECT_EQ(AuthService::bootstrapJSON("log\r\n{\"a\":1}\u2028\n"), (QJsonObject{{"a", 1}}));
  EXPECT_EQ(AuthService::bootstrapJSON("\t{\"a\":1}\t\f{not json}"), (QJsonObject{{"a", 1}}));
  EXPECT_EQ(AuthService::bootstrapJSON("[1]"), std::nullopt);
  EXPECT_EQ(AuthService::bootstrapJSON("\xff\xfe{\"a\":1}\n{\"a\":1}"), std::nullopt);  // not UTF-8
  EXPECT_EQ(AuthService::bootstrapJSON(""), std::nullopt);
}

}  // namespace
