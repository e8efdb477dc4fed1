// The layout check itself: a fault it misses lets a cut-off text through every screenshot test,
// and one it invents fails windows that read well.
#include "app/testing/LayoutCheck.h"

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QVBoxLayout>

namespace {

struct Case {
  const char* name;
  QString text;
  bool wrap;
  QString widthOf;  // the label is made as wide as this text, plus two pixels
  QString fault;    // a piece of the one fault expected; empty: none
};

TEST(LayoutCheck, LabelTexts) {
  const QList<Case> cases = {
      {"wrapped words fit", "Сеть — это ваша группа устройств", true, "устройств", ""},
      {"a wrapped word is wider", "Подтвердить новое устройство", true, "устройство",
       "cuts the word \"Подтвердить\""},
      {"a hyphen may break the line", "двух-трёх-четырёх", true, "четырёх", ""},
      {"a word inside markup", "<b>Удостоверение</b> личности", true, "личности",
       "cuts the word \"Удостоверение\""},
      {"one line cut short", "Managed Routes", false, "Managed", "is clipped"},
      {"one line fits", "Routes", false, "Routes", ""},
  };
  for (const Case& c : cases) {
    QWidget window;
    auto* col = new QVBoxLayout(&window);
    auto* label = new QLabel(c.text);
    label->setWordWrap(c.wrap);
    label->setFixedWidth(label->fontMetrics().horizontalAdvance(c.widthOf) + 2);
    col->addWidget(label);
    col->addStretch();
    window.resize(400, 300);
    window.show();
    LayoutCheck::settle(&window);
    const QStringList faults = LayoutCheck::faults(&window);
    if (c.fault.isEmpty()) {
      EXPECT_TRUE(faults.isEmpty()) << c.name << ": " << faults.join('\n').toStdString();
    } else {
      ASSERT_EQ(faults.size(), 1) << c.name << ": " << faults.join('\n').toStdString();
      EXPECT_TRUE(faults[0].contains(c.fault)) << c.name << ": " << faults[0].toStdString();
    }
  }
}

// Windows put their lists in scroll areas; what is scrolled is checked like the rest.
TEST(LayoutCheck, LooksIntoScrolledContent) {
  QWidget window;
  auto* col = new QVBoxLayout(&window);
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  auto* content = new QWidget;
  auto* inner = new QVBoxLayout(content);
  auto* label = new QLabel("Ожидающие приглашения");
  label->setWordWrap(true);
  label->setFixedWidth(label->fontMetrics().horizontalAdvance("Ожидающие") / 2);
  inner->addWidget(label);
  area->setWidget(content);
  col->addWidget(area);
  window.resize(400, 300);
  window.show();
  LayoutCheck::settle(&window);
  const QStringList faults = LayoutCheck::faults(&window);
  ASSERT_EQ(faults.size(), 1) << faults.join('\n').toStdString();
  EXPECT_TRUE(faults[0].contains("cuts the word")) << faults[0].toStdString();
}

}  // namespace
