/*
 * Finds the running application's folder from the path of its executable and reads property lists
 * into Qt values. parsePlist() checks the outer elements, then readDict() and readValue() call
 * each other down the nesting; a failure comes back up as nullopt, so one bad value discards the
 * whole dictionary. ownBuild() and ownIdentifier() read the file anew at each call.
 */
#include "app/update/AppBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace AppBundle {
namespace {

std::optional<QVariant> readValue(QXmlStreamReader& x);

std::optional<QVariantMap> readDict(QXmlStreamReader& x) {
  QVariantMap out;
  // One turn takes a key and its value. A repeated key replaces the earlier value.
  while (x.readNextStartElement()) {
    if (x.name() != u"key") return std::nullopt;
    QString key = x.readElementText();
    if (!x.readNextStartElement()) return std::nullopt;
    auto v = readValue(x);
    if (!v) return std::nullopt;
    out.insert(key, *v);
  }
  return out;
}

// Reads the element the reader stands on, up to and including its end.
std::optional<QVariant> readValue(QXmlStreamReader& x) {
  const QStringView n = x.name();
  if (n == u"string" || n == u"date" || n == u"data") return x.readElementText();
  if (n == u"integer") {
    bool ok = false;
    qint64 v = x.readElementText().trimmed().toLongLong(&ok);
    return ok ? std::optional<QVariant>(v) : std::nullopt;
  }
  if (n == u"real") return x.readElementText().trimmed().toDouble();
  if (n == u"true" || n == u"false") {
    // Compared before the skip, because n is a view into the reader and does not outlive its next
    // step.
    bool v = n == u"true";
    x.skipCurrentElement();
    return v;
  }
  if (n == u"dict") {
    auto d = readDict(x);
    return d ? std::optional<QVariant>(*d) : std::nullopt;
  }
  if (n == u"array") {
    QVariantList list;
    while (x.readNextStartElement()) {
      auto v = readValue(x);
      if (!v) return std::nullopt;
      list.append(*v);
    }
    return list;
  }
  return std::nullopt;
}

}  // namespace

QString mainBundlePath() {
  QDir dir(QCoreApplication::applicationDirPath());
  // The name is checked before each step up: /Applications/X.app/Contents/MacOS gives
  // /Applications/X.app.
  if (dir.dirName() != u"MacOS" || !dir.cdUp() || dir.dirName() != u"Contents" || !dir.cdUp())
    return {};
  return dir.absolutePath();
}

std::optional<QVariantMap> parsePlist(const QByteArray& xml) {
  QXmlStreamReader x(xml);
  if (!x.readNextStartElement() || x.name() != u"plist") return std::nullopt;
  if (!x.readNextStartElement() || x.name() != u"dict") return std::nullopt;
  auto d = readDict(x);
  // A text cut short ends the loop in readDict() just as an end tag does; only the reader's error
  // tells them apart.
  if (x.hasError()) return std::nullopt;
  return d;
}

std::optional<QVariantMap> infoPlist(const QString& bundle) {
  QFile f(bundle + QStringLiteral("/Contents/Info.plist"));
  if (bundle.isEmpty() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
  return parsePlist(f.read(1 << 20));
}

qint64 buildNumber(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return 0;
  static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
  const QString s = value.toString();
  // toLongLong() alone would also take leading spaces. "1.0.1" fails here; digits too many for 64
  // bits pass here and become 0 through ok.
  if (!re.match(s).hasMatch()) return 0;
  bool ok = false;
  qint64 v = s.toLongLong(&ok);
  return ok ? v : 0;
}

qint64 ownBuild() {
  auto plist = infoPlist(mainBundlePath());
  return plist ? buildNumber(plist->value(QStringLiteral("CFBundleVersion"))) : 0;
}

QString ownIdentifier() {
  auto plist = infoPlist(mainBundlePath());
  QVariant v = plist ? plist->value(QStringLiteral("CFBundleIdentifier")) : QVariant();
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

}  // namespace AppBundle
