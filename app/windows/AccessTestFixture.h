// The signed-in account every access model and view test starts from: a password sign-in on
// nv-fakeservice, its token in the stored configuration, English, a short payment poll, and
// the URL opener and reconnect hooks recorded instead of acted on.
#pragma once

#include <QList>
#include <QUrl>
#include <chrono>

#include "app/core/PreferencesManager.h"
#include "app/service/ServiceTestSupport.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/PayModel.h"

class SignedInAccessTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    useKeyFirst(false);
    auto r = run(AuthService::login(target(), "user@example.com", "correct horse"));
    ASSERT_TRUE(r.ok());
    TunnelConfig c;
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.transport = QStringLiteral("ws");
    c.token = r->token;
    PreferencesManager::shared().setConfig(c);
    Preferences::standard().setValue("appLanguage", "en");
    PayModel::setPollPause(std::chrono::milliseconds(20));
    AccessHooks::setUrlOpener([this](const QUrl& u) {
      opened.append(u);
      return true;
    });
    AccessHooks::setReconnect([this] { ++reconnects; });
  }
  void TearDown() override {
    AccessHooks::setUrlOpener({});
    AccessHooks::setReconnect({});
    for (const char* k : {PayModel::kRefKey, PayModel::kUrlKey, PayModel::kKeyKey})
      Preferences::standard().remove(k);
    FakeServiceTest::TearDown();
  }
  QList<QUrl> opened;
  int reconnects = 0;
};
