// The share quote, checkout and number readers of the /access/ answers, and the pay country.
#include <QJsonArray>
#include <QRegularExpression>
#include <cmath>
#include <limits>

#include "app/core/L.h"
#include "app/service/AccessAPIService.h"
#include "app/service/AccessFormat.h"
#include "app/service/ServiceJson.h"

namespace AccessAPIService {

qint64 int64(const QJsonValue& v) {
  if (v.isBool()) return v.toBool() ? 1 : 0;
  if (!v.isDouble()) return 0;
  const double d = std::trunc(v.toDouble());
  // A number beyond the 64-bit range saturates rather than being undefined.
  if (!(d > -9.2233720368547758e18)) return std::numeric_limits<qint64>::min();
  // The bound is 2^63, one above the largest qint64, which a double cannot hold exactly. The
  // comparisons are negated so that a NaN is caught too and never reaches the cast.
  if (!(d < 9.2233720368547758e18)) return std::numeric_limits<qint64>::max();
  return static_cast<qint64>(d);
}

// The type is checked first because int64() returns 0 both for a real zero and for a text.
// Clamping before the cast keeps a large number from wrapping.
int intOr(const QJsonValue& v, int fallback) {
  if (!v.isBool() && !v.isDouble()) return fallback;
  const qint64 n = int64(v);
  return static_cast<int>(
      std::clamp<qint64>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString ShareSKU::title() const {
  if (id == QLatin1String("week")) return L("7 days");
  if (id == QLatin1String("month")) return L("30 days");
  return L("1 day");
}

QList<ShareSKU> Quote::fallback() {
  return {{QStringLiteral("day"), 1, 0},
          {QStringLiteral("week"), 7, 0},
          {QStringLiteral("month"), 30, 0}};
}

// Reads each field on its own, so a bad one costs only its own value. The packs are stricter: the
// list counts only if it is an array of objects.
Quote Quote::parse(const std::optional<QJsonObject>& config) {
  Quote q;
  if (!config || !config->value("share").isObject()) return q;
  const QJsonObject s = config->value("share").toObject();
  q.canShare = isTrue(s, "can_share");
  const QString currency = textOr(s, "currency");
  q.currency = currency.isEmpty() ? QStringLiteral("EUR") : currency;
  q.balanceMinor = int64(s.value("balance_minor"));
  q.walletReady = isTrue(s, "wallet_ready");
  q.validUntil = textOr(s, "valid_until");
  QList<ShareSKU> skus;
  const QJsonValue list = s.value("skus");
  bool allObjects = list.isArray();
  // One entry that is not an object discards the whole list: [1, {"id":"day"}] ends in fallback().
  for (const QJsonValue& e : list.toArray()) allObjects = allObjects && e.isObject();
  if (allObjects) {
    for (const QJsonValue& e : list.toArray()) {
      const QJsonObject o = e.toObject();
      // Ids are normalised here because sku() and title() compare exactly: " Week " becomes
      // "week".
      const QString id = textOr(o, "id").trimmed().toLower();
      if (id.isEmpty()) continue;
      skus.append({id, intOr(o.value("days"), 1), int64(o.value("price_minor"))});
    }
  }
  q.skus = skus.isEmpty() ? fallback() : skus;
  return q;
}

// packs() is never empty, so first() always has an element, even when skus was cleared.
ShareSKU Quote::sku(const QString& id) const {
  const QList<ShareSKU> list = packs();
  for (const ShareSKU& s : list) {
    if (s.id == id) return s;
  }
  return list.first();
}

QString Quote::formatUntil(const QString& text) {
  std::optional<QDateTime> t = parseServerDate(text);
  return t ? AccessFormat::dateTime(*t) : text;
}

// Blanks and case are ignored: "lv\n" gives "LV".
QString payCountry(const std::optional<QString>& code) {
  const QString c = code.value_or(QStringLiteral("EE")).trimmed().toUpper();
  for (const char* known : {"EE", "LV", "LT", "FI", "PL"}) {
    if (c == QLatin1String(known)) return c;
  }
  return QStringLiteral("EE");
}

// Anything but an object gives the default session, with its three flags false.
CheckoutSession parseCheckout(const QJsonValue& value) {
  CheckoutSession s;
  if (!value.isObject()) return s;
  const QJsonObject o = value.toObject();
  s.merchantRef = textOr(o, "merchantRef");
  s.checkoutUrl = textOr(o, "checkoutUrl");
  s.status = textOr(o, "status");
  s.paid = isTrue(o, "paid");
  s.applied = isTrue(o, "applied");
  s.failed = isTrue(o, "failed");
  s.sku = textOr(o, "sku");
  s.intent = textOr(o, "intent");
  s.validUntil = textOr(o, "validUntil");
  return s;
}

std::optional<QDateTime> parseServerDate(const QString& text) {
  static const QRegularExpression fraction(QStringLiteral("\\.\\d+"));
  QString s = text;
  // "03:04:05.999Z" becomes "03:04:05Z", the only form the shape below lets through.
  s.remove(fraction);
  // An internet date-time: full date, "T", seconds and a zone ("Z" or an offset with a colon).
  static const QRegularExpression shape(
      QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"));
  // Checked before Qt parses, since Qt also accepts a date alone or a time without a zone, which
  // it would take as local time.
  if (!shape.match(s).hasMatch()) return std::nullopt;
  QDateTime t = QDateTime::fromString(s, Qt::ISODate);
  // The shape counts digits only; month 13 passes it and is refused here.
  if (!t.isValid()) return std::nullopt;
  return t;
}

QString pathSegment(const QString& value) {
  // Percent-encoding yields plain ASCII, so Latin-1 loses nothing.
  return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

}  // namespace AccessAPIService
