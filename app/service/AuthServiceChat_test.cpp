// The support chat call against nv-fakeservice: the request it sends, the reply, and how each
// status maps to its error.
#include <QJsonDocument>
#include <QTcpServer>

#include "app/core/DeviceSigning.h"
#include "app/service/ServiceTestSupport.h"

namespace {

// Drives the chat call against a fake service and checks both sides: the request as the fake
// logged it, and the result the caller gets. signIn obtains a bearer token and chat sends messages
// with fixed client facts, so the tests can compare whole JSON objects. Planted faults replace the
// fake's own answer for a set number of requests. The status mapping is also tested alone, without
// a service.
class ChatCallTest : public FakeServiceTest {
 protected:
  QString signIn() {
    // Key-first is switched off because a device-key sign-in gives an empty token, and the tests
    // need a real one.
    useKeyFirst(false);
    auto r = run(AuthService::login(target(), "user@example.com", "correct horse"));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->token : QString();
  }
  ServiceResult<QString> chat(const QString& token, QList<AuthService::ChatMessage> messages,
                              QString tunnel = "connected") {
    // The platform is left at its default, so the first test sees the name the application itself
    // reports.
    AuthService::ChatClientFacts facts;
    facts.appVersion = "1.2.3";
    facts.tunnel = tunnel;
    return run(AuthService::sendChatMessage("127.0.0.1:8446", QString::number(fake.apiPort()),
                                            false, token, messages, facts));
  }
};

TEST_F(ChatCallTest, SendsTheConversationAndReturnsTheReply) {
  const QString token = signIn();
  auto r = chat(token, {{"user", "Hi"}, {"assistant", "Hello"}, {"user", "Which port?"}}, "failed");
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  EXPECT_TRUE(r.value().contains("Which port?"));

  QJsonArray log = fake.log("/chat/v1/chat");
  ASSERT_EQ(log.size(), 1);
  const QJsonObject body =
      QJsonDocument::fromJson(log[0].toObject().value("body").toString().toUtf8()).object();
  EXPECT_EQ(body.value("service").toString(), "norvane");
  EXPECT_EQ(body.value("messages").toArray().size(), 3);
  // Compared as a whole object, so an extra or renamed field in a message fails the test too.
  EXPECT_EQ(body.value("messages").toArray()[1].toObject(),
            (QJsonObject{{"role", "assistant"}, {"content", "Hello"}}));
  EXPECT_EQ(body.value("client").toObject(),
            (QJsonObject{{"platform", "linux"}, {"version", "1.2.3"}, {"state", "failed"}}));
  EXPECT_EQ(requestHeader(log[0], "Authorization"), "Bearer " + token);
  EXPECT_EQ(requestHeader(log[0], "Content-Type"), "application/json");
  EXPECT_TRUE(requestHeader(log[0], "Norvane-Device").startsWith("pub="));
}

TEST_F(ChatCallTest, WithoutATokenTheDeviceHeaderAloneIsSent) {
  auto r = chat("", {{"user", "Hi"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ChatError::Kind::unauthorized));  // this key is not enrolled
  QJsonArray log = fake.log("/chat/v1/chat");
  // One entry shows that a refused chat request is not sent again.
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(requestHeader(log[0], "Authorization").isEmpty());
  EXPECT_FALSE(requestHeader(log[0], "Norvane-Device").isEmpty());
}

TEST_F(ChatCallTest, StatusesAndBodies) {
  const QString token = signIn();
  // An empty text means that only the error value is checked, not its description. The 401 and 500
  // rows carry a reply on purpose: the status must win over the body.
  struct Case {
    const char* name;
    int status;
    QString body;
    std::optional<ChatError> want;  // none: success
    const char* text;
  } cases[] = {
      {"reply", 200, R"({"reply":"ok"})", std::nullopt, ""},
      {"empty reply", 200, R"({"reply":""})", ChatError::of(ChatError::Kind::unavailable),
       "Support chat is temporarily unavailable — try again shortly."},
      {"reply as a number", 200, R"({"reply":5})", ChatError::of(ChatError::Kind::unavailable), ""},
      {"not an object", 200, R"(["reply"])", ChatError::of(ChatError::Kind::unavailable), ""},
      {"401 with a reply", 401, R"({"reply":"x"})", ChatError::of(ChatError::Kind::unauthorized),
       "Please sign in again to use support chat."},
      {"429", 429, "{}", ChatError::of(ChatError::Kind::rateLimited),
       "Too many messages — please wait a bit before sending another."},
      {"502", 502, "", ChatError::of(ChatError::Kind::unavailable), ""},
      {"503", 503, "", ChatError::of(ChatError::Kind::unavailable), ""},
      {"500", 500, R"({"reply":"x"})", ChatError::http(500),
       "Couldn't reach support chat (HTTP 500)."},
      {"404", 404, "", ChatError::http(404), ""},
  };
  for (const Case& c : cases) {
    // With times at 1 each fault is used up by its own call, so no row can see the answer of the
    // one before.
    fake.fault({{"path", "/chat/v1/chat"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto r = chat(token, {{"user", "x"}});
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r.value(), "ok");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // Asserted, not just expected, because the next line dereferences the chat error.
    ASSERT_TRUE(r.error().chat()) << c.name << ": " << r.error().description().toStdString();
    EXPECT_EQ(*r.error().chat(), *c.want) << c.name;
    if (*c.text) {
      EXPECT_EQ(r.error().description(), QString::fromUtf8(c.text)) << c.name;
    }
  }
}

TEST_F(ChatCallTest, AddressAndTransportFailures) {
  // The space in the host fails strict URL parsing, so this returns without any request.
  auto bad = run(AuthService::sendChatMessage("exa mple:8446", "", false, "t", {}, {}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(AuthError::Kind::invalidURL));
  EXPECT_EQ(bad.error().description(), "Invalid server address");

  QTcpServer closed;  // a port nobody listens on any more
  // Port 0 lets the system pick a free port. The number is read before close, while the server
  // still holds it; after that a connection to it should be refused.
  closed.listen(QHostAddress::LocalHost, 0);
  const QString port = QString::number(closed.serverPort());
  closed.close();
  auto dropped = run(AuthService::sendChatMessage("127.0.0.1", port, false, "t", {}, {}));
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().is(AuthError::Kind::network))
      << dropped.error().description().toStdString();
  EXPECT_FALSE(dropped.error().description().isEmpty());
}

// Covers the edges of the mapping: 299 is still a success, while 504 is not grouped with 502 and
// 503 and keeps its number, as do 101 and 0.
TEST(ChatErrorMapping, Statuses) {
  EXPECT_EQ(AuthService::chatError(200), std::nullopt);
  EXPECT_EQ(AuthService::chatError(299), std::nullopt);
  EXPECT_EQ(AuthService::chatError(101), ChatError::http(101));
  EXPECT_EQ(AuthService::chatError(504), ChatError::http(504));
  EXPECT_EQ(AuthService::chatError(0), ChatError::http(0));
}

}  // namespace
