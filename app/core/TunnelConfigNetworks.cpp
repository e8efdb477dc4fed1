// The private networks recorded in the configuration and the rules that change them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "app/core/TunnelConfig.h"

namespace {

// The pointer leads into nets and is valid only while that list lives unchanged. Since networks()
// returns a new list on each call, callers keep it in a local variable first.
const NetworkOption* findById(const QList<NetworkOption>& nets, const QString& id) {
  for (const NetworkOption& n : nets) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

}  // namespace

// Text that cannot be parsed reads as no networks, and the next setNetworks replaces it.
QList<NetworkOption> TunnelConfig::networks() const {
  return NetworkOption::listFromJson(networksJSON.toUtf8()).value_or(QList<NetworkOption>());
}

void TunnelConfig::setNetworks(const QList<NetworkOption>& list) {
  networksJSON = QString::fromUtf8(NetworkOption::listToJson(list));
}

QStringList TunnelConfig::extraNetworkIds() const {
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(extraNetworkIdsJSON.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return {};
  return stringListFromJson(doc.array()).value_or(QStringList());
}

void TunnelConfig::setExtraNetworkIds(const QStringList& ids) {
  extraNetworkIdsJSON = QString::fromUtf8(
      QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact));
}

// Makes id the primary network and records it. The old primary moves to the extras so that it
// stays joined: with primary A, joining B gives primary B and extras A, B.
void TunnelConfig::rememberJoinedNetwork(const QString& id, const QString& name,
                                         const QString& kind) {
  if (id.isEmpty()) return;
  QStringList extras = extraNetworkIds();
  if (!networkId.isEmpty() && !extras.contains(networkId)) extras.append(networkId);
  // The new primary is listed among the extras as well; extraNetworksFlag leaves it out when it
  // builds its value.
  if (!extras.contains(id)) extras.append(id);
  setExtraNetworkIds(extras);
  networkId = id;

  QList<NetworkOption> nets = networks();
  auto it =
      std::find_if(nets.begin(), nets.end(), [&](const NetworkOption& n) { return n.id == id; });
  if (it != nets.end()) {
    // Empty arguments mean "not known" and keep the stored name and kind.
    if (!name.isEmpty()) it->name = name;
    if (!kind.isEmpty()) it->kind = kind;
  } else {
    // A new record without a name uses its id, so there is something to show.
    nets.append(NetworkOption(id, name.isEmpty() ? id : name,
                              kind.isEmpty() ? std::nullopt : std::optional<QString>(kind)));
  }
  setNetworks(nets);
}

// Ends use of a network but keeps its record in networksJSON, so joinedOverlays still lists it.
void TunnelConfig::leaveNetwork(const QString& id) {
  QString t = id.trimmed();
  if (t.isEmpty()) return;
  QStringList extras = extraNetworkIds();
  extras.removeAll(t);
  setExtraNetworkIds(extras);
  if (networkId != t) return;
  // The first extra takes over as primary and is then taken out of the extras: leaving P with M
  // and N gives primary M and extras N. With no extras the primary becomes empty.
  networkId = extras.isEmpty() ? QString() : extras.first();
  extras.removeAll(networkId);
  setExtraNetworkIds(extras);
}

// Clears the primary, moving it to the extras first so that the network is not forgotten.
void TunnelConfig::selectDefault() {
  if (networkId.isEmpty()) return;
  QStringList extras = extraNetworkIds();
  if (!extras.contains(networkId)) extras.append(networkId);
  setExtraNetworkIds(extras);
  networkId.clear();
}

void TunnelConfig::setExtraEnabled(const QString& id, bool on) {
  QString t = id.trimmed();
  // The primary cannot be switched on or off as an extra.
  if (t.isEmpty() || t == networkId) return;
  QStringList extras = extraNetworkIds();
  if (on) {
    if (!extras.contains(t)) extras.append(t);
  } else {
    extras.removeAll(t);
  }
  setExtraNetworkIds(extras);
}

// Collects networks from three sources in order: the records, the primary, the extras. The trimmed
// id decides what is a repeat, so the first source to name a network wins.
QList<NetworkOption> TunnelConfig::joinedOverlays() const {
  const QList<NetworkOption> nets = networks();
  QList<NetworkOption> out;
  QSet<QString> seen;
  auto add = [&](const QString& rawId, const NetworkOption* record) {
    QString t = rawId.trimmed();
    if (t.isEmpty() || seen.contains(t)) return;
    seen.insert(t);
    // The record is passed in directly because its stored id may have spaces around it, and a
    // search by the trimmed id would not find it.
    if (record) {
      out.append(*record);
    } else if (const NetworkOption* known = findById(nets, t)) {
      out.append(*known);
    } else {
      out.append(NetworkOption(t, t));
    }
  };
  for (const NetworkOption& n : nets) add(n.id, &n);
  add(networkId, nullptr);
  for (const QString& x : extraNetworkIds()) add(x, nullptr);
  return out;
}

// Keeps networks with no kind or kind "exit", and the primary whatever its kind. A mesh network is
// therefore listed only while it is the primary.
QList<NetworkOption> TunnelConfig::internetCapableOverlays() const {
  QList<NetworkOption> out;
  for (const NetworkOption& n : joinedOverlays()) {
    QString k = n.kind.value_or(QString()).toLower();
    if (k.isEmpty() || k == QStringLiteral("exit") || n.id == networkId) out.append(n);
  }
  return out;
}

// Builds a comma-separated list in the order of the extras, without the primary, blanks and
// repeats. Only l2 and tap carry their kind, as in "X:l2,Y,T:tap".
QString TunnelConfig::extraNetworksFlag() const {
  const QList<NetworkOption> nets = networks();
  QStringList entries;
  QSet<QString> taken;
  for (const QString& x : extraNetworkIds()) {
    if (x.isEmpty() || x == networkId || taken.contains(x)) continue;
    taken.insert(x);
    const NetworkOption* n = findById(nets, x);
    QString kind = n ? n->kind.value_or(QString()) : QString();
    entries.append(kind == QStringLiteral("l2") || kind == QStringLiteral("tap") ? x + u':' + kind
                                                                                 : x);
  }
  return entries.join(u',');
}

QString TunnelConfig::primaryKind() const {
  const QList<NetworkOption> nets = networks();
  const NetworkOption* n = findById(nets, networkId);
  // An unknown network and a known one without a kind both give an empty string.
  return n ? n->kind.value_or(QString()) : QString();
}
