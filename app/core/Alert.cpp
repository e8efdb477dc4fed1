/*
 * Passes alerts to a single process-wide runner, kept in a function-local static.
 */
#include "app/core/Alert.h"

namespace {
Alert::Runner& runner() {
  static Alert::Runner r;
  return r;
}
}  // namespace

void Alert::setRunner(Runner r) { runner() = std::move(r); }

int Alert::run(Alert& alert) { return runner() ? runner()(alert) : -1; }

// The runner may write into its alert, so it gets a copy.
int Alert::run(const Alert& alert) {
  Alert copy = alert;
  return run(copy);
}

QStringList Alert::checkedChoices() const {
  QStringList out;
  for (const Choice& c : choices)
    if (c.checked) out << c.name;
  return out;
}
