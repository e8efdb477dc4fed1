// The support chat conversation: what send() accepts, what it sends and how a reply or an
// error lands. The service call is replaced by a sender that the test answers by hand.
#include <gtest/gtest.h>

#include "app/monitor/HttpFixture.h"
#include "app/monitor/MonitorTestWorld.h"
#include "app/monitor/ScriptedChat.h"
#include "app/monitor/SupportChatModel.h"
#include "app/testing/QtPrinters.h"

namespace {

// Every test starts signed in and connected, so a refused send comes from what the test itself
// changed. Member order matters: prefs and chat are initialised from world and answerer, which
// have to be declared before them.
class ChatModelTest : public testing::Test {
 protected:
  void SetUp() override {
    world.signIn();
    world.tunnel.setState(TunnelFacts::State::connected);
  }
  MonitorTestWorld world;
  PreferencesManager& prefs = world.config;
  ScriptedChat answerer;
  SupportChatModel chat{world.config, world.tunnel, answerer.sender()};
};

TEST_F(ChatModelTest, QuestionTypingAndReply) {
  // Only the outer blanks are trimmed. The line break inside the question survives, so the message
  // expected below is "How do I\nconnect?".
  chat.setDraft("  How do I\nconnect?  \n");
  EXPECT_TRUE(chat.canSend());
  chat.send();
  EXPECT_TRUE(chat.isLoading());
  EXPECT_FALSE(chat.canSend());
  EXPECT_EQ(chat.draft(), "");
  ASSERT_EQ(chat.messages().size(), 1);
  EXPECT_EQ(chat.messages()[0], (AuthService::ChatMessage{"user", "How do I\nconnect?"}));
  ASSERT_EQ(answerer.calls.size(), 1);
  EXPECT_EQ(answerer.calls[0].token, "tok");
  EXPECT_EQ(answerer.calls[0].client.tunnel, "connected");
  EXPECT_EQ(answerer.calls[0].client.platform, "linux");  // the system it runs on

  // The new draft is not blank, so the unanswered first question is the only reason left for
  // refusing it.
  chat.setDraft("again");
  chat.send();  // waiting: ignored
  EXPECT_EQ(answerer.calls.size(), 1);

  answerer.answer(QStringLiteral("Click Connect."));
  // The reply is not assumed to have landed when answer() returns, so the test waits for the
  // loading flag before it reads the messages.
  ASSERT_TRUE(waitUntil([&] { return !chat.isLoading(); }));
  ASSERT_EQ(chat.messages().size(), 2);
  EXPECT_EQ(chat.messages()[1], (AuthService::ChatMessage{"assistant", "Click Connect."}));
  EXPECT_FALSE(chat.errorMsg());
}

// A failed question stays in the conversation, so the next request carries two user messages in a
// row with no reply between them.
TEST_F(ChatModelTest, ErrorKeepsTheQuestionForTheNextSend) {
  chat.setDraft("first");
  chat.send();
  answerer.answer(ChatError::of(ChatError::Kind::rateLimited));
  ASSERT_TRUE(waitUntil([&] { return !chat.isLoading(); }));
  EXPECT_EQ(chat.errorMsg(),
            QString::fromUtf8("Too many messages — please wait a bit before sending another."));
  chat.setDraft("second");
  chat.send();
  EXPECT_FALSE(chat.errorMsg());  // cleared when a send starts
  ASSERT_EQ(answerer.calls.size(), 2);
  EXPECT_EQ(answerer.calls[1].messages,
            (QList<AuthService::ChatMessage>{{"user", "first"}, {"user", "second"}}));
  // Answered so that no request is still open when the fixture is torn down.
  answerer.answer(QStringLiteral("ok"));
  ASSERT_TRUE(waitUntil([&] { return !chat.isLoading(); }));
}

TEST_F(ChatModelTest, SendsTheLastTwentyMessages) {
  // Round i adds question i as message 2i-1 and its reply as message 2i, which makes 24 messages
  // after twelve rounds.
  for (int i = 1; i <= 12; ++i) {
    chat.setDraft(QString::number(i));
    chat.send();
    answerer.answer(QStringLiteral("r%1").arg(i));
    ASSERT_TRUE(waitUntil([&] { return !chat.isLoading(); }));
  }
  // 24 messages; the 25th is the new question: the request carries messages 6 to 25.
  chat.setDraft("13");
  chat.send();
  const auto& sent = answerer.calls.last().messages;
  ASSERT_EQ(sent.size(), 20);
  // Message 6 is the reply of round 3, so the window may open on an assistant message instead of
  // being aligned to a question.
  EXPECT_EQ(sent.first(), (AuthService::ChatMessage{"assistant", "r3"}));
  EXPECT_EQ(sent.last(), (AuthService::ChatMessage{"user", "13"}));
  answerer.answer(QStringLiteral("r13"));
  ASSERT_TRUE(waitUntil([&] { return !chat.isLoading(); }));
}

TEST_F(ChatModelTest, RefusedWithoutASessionOrWithBlanks) {
  // A blank draft is dropped silently, while a missing session further down gives an error text.
  chat.setDraft(" \n\t ");
  EXPECT_FALSE(chat.canSend());
  chat.send();
  EXPECT_TRUE(chat.messages().isEmpty());
  EXPECT_FALSE(chat.errorMsg());

  TunnelConfig c = prefs.config();
  c.token.clear();
  prefs.setConfig(c);
  chat.setDraft("help");
  chat.send();
  EXPECT_EQ(chat.errorMsg(), QString("Please sign in again to use support chat."));
  EXPECT_TRUE(chat.messages().isEmpty());
  // The draft is kept on this refusal, and the last step relies on it: it sends "help" without
  // typing it again.
  EXPECT_EQ(chat.draft(), "help");
  EXPECT_TRUE(answerer.calls.isEmpty());

  // The token is still empty here, so the key session alone has to let the send through.
  c.keySession = true;  // a key session is an account session too
  prefs.setConfig(c);
  chat.send();
  EXPECT_EQ(answerer.calls.size(), 1);
  answerer.answer(QStringLiteral("ok"));
  ASSERT_TRUE(waitUntil([&] { return !chat.isLoading(); }));
}

}  // namespace
