/*
 * Checks that a language change replaces the content, locale and identity of a root, and that the
 * traffic colours follow the application palette. Both tests change state the whole process
 * shares, so the first removes its preference key at the end and the second puts the saved palette
 * back.
 */
#include "app/ui/LocalizedRoot.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>

#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"

namespace {

TEST(LocalizedRoot, RebuildsInTheNewLanguage) {
  // Set before the root exists, because its constructor already builds the content once.
  Preferences::standard().setValue("appLanguage", "en");
  int builds = 0;
  LocalizedRoot root(
      [&] {
        ++builds;
        return new QLabel(L("Not now"));
      },
      nullptr, &Preferences::standard());
  auto* label = qobject_cast<QLabel*>(root.content());
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "Not now");
  EXPECT_EQ(root.locale().name(), "en_US");
  EXPECT_EQ(root.palette().color(QPalette::Highlight), NorvaneStyle::Palette::accent());

  Preferences::standard().setValue("appLanguage", "ru");
  // The rebuild deleted the first label, so the pointer has to be fetched again before use.
  label = qobject_cast<QLabel*>(root.content());
  EXPECT_EQ(label->text(), QString::fromUtf8("Не сейчас"));
  EXPECT_EQ(root.identity(), "ru");
  EXPECT_EQ(root.locale().language(), QLocale::Russian);
  Preferences::standard().setValue("appLanguage", "ru");  // unchanged: no rebuild
  // One build for "en" in the constructor and one for "ru"; the repeated "ru" adds none.
  EXPECT_EQ(builds, 2);
  Preferences::standard().remove("appLanguage");
}

TEST(NorvaneStyle, PaletteAndDynamicColours) {
  using namespace NorvaneStyle::Palette;
  EXPECT_EQ(accent(), QColor(91, 63, 224));
  EXPECT_EQ(chartBg(), QColor(18, 20, 31));
  EXPECT_EQ(trafficIn(Appearance::dark), QColor(61, 220, 132));
  EXPECT_EQ(trafficIn(Appearance::light), QColor(30, 142, 82));
  EXPECT_EQ(trafficOut(Appearance::dark), QColor(111, 168, 255));
  EXPECT_EQ(trafficOut(Appearance::light), QColor(46, 111, 216));

  QPalette saved = QGuiApplication::palette();
  QPalette dark = saved;
  // Only the Window role decides the appearance: grey 30 lies below the threshold of 128 and grey
  // 240 above it, so the same call gives two colours.
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  QGuiApplication::setPalette(dark);
  EXPECT_EQ(trafficIn(), QColor(61, 220, 132));
  QPalette light = saved;
  light.setColor(QPalette::Window, QColor(240, 240, 240));
  QGuiApplication::setPalette(light);
  EXPECT_EQ(trafficIn(), QColor(30, 142, 82));
  QGuiApplication::setPalette(saved);

  EXPECT_EQ(NorvaneStyle::Font::primaryButton().weight(), QFont::DemiBold);
}

}  // namespace
