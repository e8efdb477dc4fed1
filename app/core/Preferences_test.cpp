#include "app/core/Preferences.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "app/core/SecretStore.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

TEST(Preferences, TypedValuesSurviveARestartInAnOwnerOnlyFile) {
  TempHome home;
  const QString path = home.file("sub/prefs.json");
  {
    Preferences p(path);
    EXPECT_TRUE(p.setValue("flag", false));
    EXPECT_TRUE(p.setValue("big", QJsonValue(qint64(9007199254740993LL))));
    EXPECT_TRUE(p.setValue("text", "01"));
    EXPECT_TRUE(p.setValue("list", QJsonArray{1, "a"}));
    EXPECT_TRUE(p.setData("blob", R"({"k":"v"})"));
    EXPECT_TRUE(p.setValue("gone", 1));
    EXPECT_TRUE(p.remove("gone"));
  }
  EXPECT_EQ(fileMode(path), 0600);
  Preferences p(path);
  EXPECT_TRUE(p.value("flag").isBool());
  EXPECT_EQ(p.value("big").toInteger(), 9007199254740993LL);
  EXPECT_EQ(p.string("text"), "01");
  EXPECT_EQ(p.value("list").toArray().size(), 2);
  EXPECT_EQ(p.data("blob"), QByteArray(R"({"k":"v"})"));
  EXPECT_TRUE(p.value("gone").isUndefined());
  EXPECT_FALSE(p.string("flag").has_value());
  EXPECT_FALSE(p.data("missing").has_value());
}

TEST(Preferences, AFailedWriteIsReportedAndMemoryStillChanges) {
  TempHome home;
  Preferences p(home.file("no-such-dir-is-a-file/prefs.json"));
  writeFileForTest(home.file("no-such-dir-is-a-file"), "x");
  EXPECT_FALSE(p.setValue("a", 1));
  EXPECT_EQ(p.value("a").toInt(), 1);
}

TEST(SecretStoreChoice, FileWhenAsked) {
  TempHome home;
  qputenv("NV_APP_SECRET_STORE", "file");
  auto store = makeDefaultSecretStore();
  auto* file = dynamic_cast<FileSecretStore*>(store.get());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->path().startsWith(home.path()));
}

}  // namespace
