// Values that the rest of the application derives from the stored fields.
#include <QDateTime>
#include <QSet>
#include <QUrl>
#include <algorithm>

#include "app/core/L.h"
#include "app/core/TunnelConfig.h"

// A device key alone counts as a session but not as an account, which is the one difference from
// hasAccount. Text of spaces only counts as empty in both.
bool TunnelConfig::hasSession() const {
  return keySession || !token.trimmed().isEmpty() || !deviceKeyHex.trimmed().isEmpty();
}

bool TunnelConfig::hasAccount() const { return keySession || !token.trimmed().isEmpty(); }

// A port that is set but blank is treated like an unset one, so the URL never ends in a bare
// colon.
QString TunnelConfig::effectiveAuthProxyPort() const {
  if (authProxyPort) {
    QString p = authProxyPort->trimmed();
    if (!p.isEmpty()) return p;
  }
  return QStringLiteral("8445");
}

QString TunnelConfig::effectiveAuthURL() const {
  QString s = server.trimmed();
  if (s.isEmpty()) return {};
  if (qsizetype i = s.indexOf(QStringLiteral("://")); i >= 0) s = s.mid(i + 3);
  // Every port the server names is dropped: the API has its own port on the same host.
  if (qsizetype i = s.lastIndexOf(u':'); i >= 0) s = s.left(i);
  if (s.isEmpty()) return {};
  return QStringLiteral("https://") + s + u':' + effectiveAuthProxyPort();
}

QString TunnelConfig::effectiveWSPath() const {
  QString p = wsPath.trimmed();
  if (p.isEmpty() || p == QStringLiteral("/")) return QStringLiteral("/vpn");
  return p;
}

// An explicit report address wins. Otherwise it is derived from the discovery address, and with
// neither set the result is empty.
QString TunnelConfig::effectiveReportURL() const {
  QString r = reportURL.trimmed();
  if (!r.isEmpty()) return r;
  QString d = discoveryURL.trimmed();
  if (d.isEmpty()) return {};
  QString base;
  if (d.endsWith(QStringLiteral("/v1/servers"))) {
    // 11 is the length of "/v1/servers"; the two must change together.
    base = d.chopped(11);
  } else {
    qsizetype b = 0, e = d.size();
    while (b < e && d[b] == u'/') ++b;
    while (e > b && d[e - 1] == u'/') --e;
    base = d.mid(b, e - b);
  }
  return base + QStringLiteral("/v1/metrics");
}

// Unset means on; only a stored false turns it off.
bool TunnelConfig::blockTrackersEnabled() const { return blockTrackers.value_or(true); }

// Normalises on every read, since the field may hold entries just as they were typed. Order
// follows first appearance, and entries that give no host name are skipped.
QStringList TunnelConfig::bypassDomainsList() const {
  QStringList out;
  QSet<QString> seen;
  for (const QString& entry : bypassDomains.value_or(QStringList())) {
    QString h = bypassHostName(entry);
    if (h.isEmpty() || seen.contains(h)) continue;
    seen.insert(h);
    out.append(h);
  }
  return out;
}

// Stores the list as given and keeps the active profile equal to it. An empty list clears the
// field but is still written to the profile as an empty list.
void TunnelConfig::setBypassDomainsList(const QStringList& list, qint64 nowMs) {
  bypassDomains = list.isEmpty() ? std::nullopt : std::optional<QStringList>(list);
  if (!activeBypassProfile || !bypassProfiles) return;
  auto it = bypassProfiles->find(*activeBypassProfile);
  // An unchanged list must not be stamped, or the profile would count as newly edited at the next
  // sync.
  if (it == bypassProfiles->end() || *it == list) return;
  *it = list;
  stampBypassProfile(*activeBypassProfile, nowMs);
}

// Setting the time and lifting the deletion mark belong together: a profile that was just written
// must not also count as deleted.
void TunnelConfig::stampBypassProfile(const QString& name, qint64 atMs) {
  if (!bypassProfileTimes) bypassProfileTimes.emplace();
  bypassProfileTimes->insert(name, atMs);
  if (bypassProfileDeleted) {
    bypassProfileDeleted->remove(name);
    if (bypassProfileDeleted->isEmpty()) bypassProfileDeleted.reset();
  }
}

// The order decides which label wins. A key session without an email comes first, then a device
// key without a token, then any known email; the plain label is left for the rest, such as a token
// with no email.
QString TunnelConfig::sessionMenuLabel() const {
  QString e = lastEmail.trimmed();
  if (keySession && e.isEmpty()) return L("Signed in with this device's key");
  if (token.isEmpty() && !deviceKeyHex.isEmpty() && !keySession) return L("Joined with invite");
  if (!e.isEmpty()) return L("Signed in as %@", e);
  return L("Signed in");
}

QString TunnelConfig::bypassHost(const QString& entry) {
  QString s = entry.trimmed().toLower();
  if (qsizetype i = s.indexOf(QStringLiteral("://")); i >= 0) s = s.mid(i + 3);
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'/' || s[i] == u'?' || s[i] == u'#') {
      s.truncate(i);
      break;
    }
  }
  if (qsizetype i = s.lastIndexOf(u'@'); i >= 0) s = s.mid(i + 1);
  // One colon is a port; two or more are an IPv6 literal, kept whole.
  if (s.count(u':') == 1) s.truncate(s.indexOf(u':'));
  if (s.startsWith(QStringLiteral("*."))) s.remove(0, 2);
  while (s.endsWith(u'.')) s.chop(1);
  return s;
}

QString TunnelConfig::bypassHostForDisplay(const QString& host) {
  if (!host.contains(QLatin1String("xn--"), Qt::CaseInsensitive)) return host;
  // Every top-level domain, not only those Qt trusts to show in their script: the list holds
  // names the user typed or chose, and the ASCII form stays at hand beside it.
  const QString shown = QUrl::fromAce(host.toLatin1(), QUrl::IgnoreIDNWhitelist);
  // A name that cannot be decoded is shown in its stored form rather than as blank.
  return shown.isEmpty() ? host : shown;
}

// Returns the lower-case ASCII form of the host, or an empty string when it cannot be a DNS name.
// Callers rely on that empty string to skip an entry.
QString TunnelConfig::bypassHostName(const QString& entry) {
  const QString host = bypassHost(entry);
  if (host.isEmpty()) return {};
  const QByteArray ace = QUrl::toAce(host).toLower();
  // 253 characters for a name and 63 for a label are the DNS limits, so they are measured on the
  // ASCII form, not on what the user typed.
  if (ace.isEmpty() || ace.size() > 253) return {};
  const QList<QByteArray> labels = ace.split('.');
  // A single label such as "localhost" is refused.
  if (labels.size() < 2) return {};
  for (const QByteArray& label : labels) {
    if (label.isEmpty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return {};
    for (char ch : label) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return {};
    }
  }
  // A last label of digits only is an IPv4 address, which no DNS answer names.
  const QByteArray& last = labels.back();
  if (std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return {};
  return QString::fromLatin1(ace);
}

// Turns a typed address into the API's host and port. No port, an empty port or the tunnel's port
// becomes the API port, so "h.example:8446" gives "h.example:8445". Any other port, such as 9000,
// is taken as a deliberate choice and kept.
QString TunnelConfig::joinAddress(const QString& address, const QString& tunnelPort,
                                  const QString& authProxyPort) {
  QString s = address.trimmed();
  if (qsizetype i = s.indexOf(QStringLiteral("://")); i >= 0) s = s.mid(i + 3);
  while (s.endsWith(u'/')) s.chop(1);
  if (s.isEmpty()) return {};
  QString api = authProxyPort.isEmpty() ? QStringLiteral("8445") : authProxyPort;
  QString tun = tunnelPort.isEmpty() ? QStringLiteral("8446") : tunnelPort;
  qsizetype colon = s.lastIndexOf(u':');
  if (colon < 0) return s + u':' + api;
  QString host = s.left(colon), port = s.mid(colon + 1);
  if (port.isEmpty() || port == tun) return host + u':' + api;
  return s;
}

// Kinds other than these two, and no kind at all, share the last text.
QString TunnelConfig::kindDescription(const std::optional<QString>& kind) {
  QString k = kind.value_or(QString()).toLower();
  if (k == QStringLiteral("mesh")) return L("your devices only");
  if (k == QStringLiteral("l2")) return L("one network segment");
  return L("internet and your devices");
}

qint64 TunnelConfig::currentUnixMs() { return QDateTime::currentMSecsSinceEpoch(); }
