// The wrapper every window's root view lives in: its content speaks the application language.
//
// The content is built by a factory so that a change of "appLanguage" can discard it and build
// it again with the new texts; the wrapper also gives the content the language's locale and
// tints it with the accent colour.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class Preferences;

class LocalizedRoot : public QWidget {
  Q_OBJECT
 public:
  using Factory = std::function<QWidget*()>;

  // Observes prefs (default: Preferences::standard()) for "appLanguage".
  explicit LocalizedRoot(Factory makeContent, QWidget* parent = nullptr,
                         Preferences* prefs = nullptr);

  QWidget* content() const { return content_; }
  // The preference value the current content was built for.
  QString identity() const { return identity_; }

 private:
  void rebuild();

  Factory makeContent_;
  Preferences* prefs_;
  QPointer<QWidget> content_;
  QString identity_;
};
