// One modal alert as data: a bold title, a text, what the user may fill in (a one-line field or
// a list of ticks) and its buttons, the first being the default. Models ask through run(); the
// widget kit draws it (ui::showAlert, installed by the program at start), tests answer it.
// Main thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

struct Alert {
  struct Choice {
    QString name;   // the tick's object name, by which it is read back
    QString label;
    bool checked = true;
  };
  QString title;
  QString text;
  QStringList buttons;
  // A one-line field holding this text; the runner writes back what was typed.
  std::optional<QString> field;
  QString fieldName, fieldPlaceholder;
  int fieldWidth = 300;
  bool fieldFixedWidth = false;  // false: at least that wide, to the buttons' right edge
  // Ticks, one per choice; the runner writes back which are ticked.
  QList<Choice> choices;

  // Answers the index of the button pressed (-1: closed otherwise, or no runner).
  using Runner = std::function<int(Alert&)>;
  static void setRunner(Runner runner);
  static int run(Alert& alert);
  static int run(const Alert& alert);  // nothing to read back
  QStringList checkedChoices() const;
};
