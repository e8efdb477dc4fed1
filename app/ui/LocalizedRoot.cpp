/*
 * Holds one content widget and swaps it when the language preference changes. The constructor and
 * the change signal both go through rebuild(), which compares the stored preference with
 * identity_.
 */
#include "app/ui/LocalizedRoot.h"

#include <QVBoxLayout>

#include "app/core/AppLanguage.h"
#include "app/ui/NorvaneStyle.h"
#include "app/core/Preferences.h"

LocalizedRoot::LocalizedRoot(Factory makeContent, QWidget* parent, Preferences* prefs)
    : QWidget(parent),
      makeContent_(std::move(makeContent)),
      prefs_(prefs ? prefs : &Preferences::standard()) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QPalette p = palette();
  p.setColor(QPalette::Highlight, NorvaneStyle::Palette::accent());
  p.setColor(QPalette::HighlightedText, NorvaneStyle::Palette::onAccent());
  p.setColor(QPalette::Link, NorvaneStyle::Palette::accent());
  setPalette(p);
  connect(prefs_, &Preferences::valueChanged, this, [this](const QString& key) {
    if (key == QLatin1String(AppLanguage::kPreferenceKey)) rebuild();
  });
  rebuild();
}

void LocalizedRoot::rebuild() {
  // An unset preference counts as "system", so storing "system" over none rebuilds nothing.
  QString pref =
      prefs_->string(QString::fromLatin1(AppLanguage::kPreferenceKey)).value_or("system");
  // content_ turns null if its widget is deleted elsewhere, and then even an unchanged preference
  // builds again.
  if (content_ && pref == identity_) return;
  identity_ = pref;
  setLocale(AppLanguage::locale());
  // Deleting the old widget also takes it out of the layout.
  if (content_) delete content_;
  content_ = makeContent_ ? makeContent_() : new QWidget;
  layout()->addWidget(content_);
}
