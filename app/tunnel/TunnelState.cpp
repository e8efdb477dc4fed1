#include "app/tunnel/TunnelState.h"

#include <QRegularExpression>

#include "app/core/L.h"

namespace {
// The failure text stays as the manager set it (the log and the tests compare it); the label
// shows the application's own texts in the language. A text from the client that no table holds
// is shown as it came, and one that happens to be a key is only translated, never formatted.
QString shown(const QString& text) {
  static const QRegularExpression retry(QStringLiteral("^Reconnecting in (\\d+)s…$"));
  if (const auto m = retry.match(text); m.hasMatch())
    return L("Reconnecting in %@s…", m.captured(1));
  return L(text);
}
}  // namespace

QString TunnelState::label() const {
  switch (kind_) {
    case Kind::disconnected:
      return L("Disconnected");
    case Kind::connecting:
      return L("Connecting…");
    case Kind::connected:
      return L("Connected");
    case Kind::failed:
      return L("Error: %@", shown(text_));
  }
  return {};
}
