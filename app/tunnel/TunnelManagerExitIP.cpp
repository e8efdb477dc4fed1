// The public address at which the tunnel leaves for the internet, asked through the client's
// SOCKS listener.
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include "app/core/PreferencesManager.h"
#include "app/tunnel/TunnelManager.h"

namespace {
// Asks a web service for the tunnel's public address through the client's local SOCKS port.
// fetchExitIP() returns at once; when the request ends, exitIPFromAnswer() judges the body, and an
// unusable answer leaves the earlier value in place.
constexpr int kExitIPTimeoutMs = 10'000;
}

std::optional<QString> TunnelManager::exitIPFromAnswer(const QByteArray& body) {
  if (body.isEmpty()) return std::nullopt;
  QString text = QString::fromUtf8(body);
  if (text.contains(QChar::ReplacementCharacter)) return std::nullopt;
  text = text.trimmed();
  // A plausibility test, not a parse: JSON, HTML and long texts are turned away, and the next test
  // wants a dot or a colon.
  if (text.isEmpty() || text.size() > 49 || text.contains('{') || text.contains('<'))
    return std::nullopt;
  if (!text.contains('.') && !text.contains(':')) return std::nullopt;
  return text;
}

void TunnelManager::fetchExitIP() {
  QUrl url(deps_.exitIPURL);
  if (!url.isValid() || url.isEmpty()) return;
  bool ok = false;
  // split() gives at least one piece even for an empty setting, so last() is valid.
  int port = config().socksAddr.split(':').last().toInt(&ok);
  if (!ok) port = 1080;
  auto* nam = new QNetworkAccessManager(this);
  nam->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", static_cast<quint16>(port)));
  QNetworkRequest req(url);
  req.setTransferTimeout(kExitIPTimeoutMs);
  QNetworkReply* reply = nam->get(req);
  QPointer<TunnelManager> self(this);
  QObject::connect(reply, &QNetworkReply::finished, nam, [self, reply, nam] {
    auto ip = exitIPFromAnswer(reply->readAll());
    reply->deleteLater();
    nam->deleteLater();
    if (!self || !ip) return;
    self->set(self->exitIP_, std::optional<QString>(*ip), &TunnelManager::exitIPChanged);
    self->log("Exit IP: " + *ip);
  });
}
