/*
 * Turns the body of a /status answer into a SessionStatus, and that into one line of text.
 * decode() takes the document whole or not at all but leaves connectedAt unparsed, so an
 * unreadable time costs the line its uptime and not the whole status. text() joins what uptime()
 * and rtt() return with the reconnect count. The caller passes in the present time, so nothing
 * here reads the clock.
 */
#include "app/monitor/SessionStatus.h"

#include <QRegularExpression>
#include <cmath>

#include "app/core/L.h"
#include "app/monitor/JsonRead.h"

using nlohmann::json;
using namespace monitorjson;

std::optional<SessionStatus> SessionStatus::decode(const QByteArray& body) {
  std::optional<json> doc = parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    SessionStatus s;
    s.state = text(required(*doc, "state"));
    s.server = text(required(*doc, "server"));
    s.reconnects = integer<qint64>(required(*doc, "reconnects"));
    if (const json* c = optional(*doc, "connectedAt")) s.connectedAt = text(*c);
    // Without this key the field stays unset, while an empty array sets an empty list; the two
    // compare unequal.
    if (const json* p = optional(*doc, "probes")) {
      if (!p->is_array()) return std::nullopt;
      QList<Probe> probes;
      for (const json& e : *p) {
        if (!e.is_object()) return std::nullopt;
        probes.append(Probe{text(required(e, "server")), number(required(e, "rtt_ms")),
                            number(required(e, "jitter_ms")), number(required(e, "loss_pct")),
                            boolean(required(e, "ok"))});
      }
      s.probes = probes;
    }
    return s;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

namespace {

// An internet date-time (RFC 3339): date, "T", time with optional fraction, "Z" or an offset.
// Qt's ISO reader alone also takes forms RFC 3339 does not (no zone, a week date).
std::optional<QDateTime> parseInternetDateTime(const QString& s) {
  static const QRegularExpression rx(QStringLiteral(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2})$)"));
  QRegularExpressionMatch m = rx.match(s);
  if (!m.hasMatch()) return std::nullopt;
  QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
  // The pattern only counts digits. Ranges are checked here, so February 30 or a seconds value of
  // 60 gives none.
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  qint64 ms = 0;
  // The captured fraction includes its dot: ".25" becomes 250 ms. ".9996" rounds to 1000, which
  // addMSecs() below carries into the next second.
  if (!m.captured(7).isEmpty()) ms = std::llround(m.captured(7).toDouble() * 1000.0);
  int offset = 0;
  QString zone = m.captured(8);
  if (zone != QLatin1String("Z")) {
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
    offset = (zone.mid(1, 2).toInt() * 3600 + zone.mid(4, 2).toInt() * 60) *
             (zone.startsWith('-') ? -1 : 1);
  }
  QDateTime t(date, time, Qt::OffsetFromUTC, offset);
  return t.addMSecs(ms);
}

}  // namespace

std::optional<QString> SessionHealthLine::uptime(const std::optional<QString>& since,
                                                 const QDateTime& now) {
  if (!since) return std::nullopt;
  std::optional<QDateTime> start = parseInternetDateTime(*since);
  if (!start) return std::nullopt;
  // Truncated toward zero: half a second in the future still reads as 0s.
  const qint64 s = start->msecsTo(now) / 1000;
  // A start 999 ms ahead has already become 0; a full second or more ahead gives none.
  if (s < 0) return std::nullopt;
  const QString n = QString::number(s);
  if (s <= 59) return L("%@s", n);
  if (s <= 3599) return L("%@m", QString::number(s / 60));
  // For 90061 seconds: 90061 / 3600 is 25, and 1501 minutes modulo 60 is 1, so "25h 1m".
  return L("%@h %@m", QString::number(s / 3600), QString::number((s / 60) % 60));
}

std::optional<QString> SessionHealthLine::rtt(
    const std::optional<QList<SessionStatus::Probe>>& probes) {
  if (!probes) return std::nullopt;
  for (const SessionStatus::Probe& p : *probes) {
    if (p.ok && p.rttMs > 0) {
      // Halves round away from zero, so 12.5 gives 13.
      return L("%@ ms", QString::number(std::round(p.rttMs), 'f', 0));
    }
  }
  return std::nullopt;
}

std::optional<QString> SessionHealthLine::text(const std::optional<SessionStatus>& status,
                                               const QDateTime& now) {
  if (!status || status->state != QLatin1String("connected")) return std::nullopt;
  QStringList parts;
  if (auto up = uptime(status->connectedAt, now)) parts << L("Up %@", *up);
  if (auto ping = rtt(status->probes)) parts << L("Ping %@", *ping);
  if (status->reconnects == 1) parts << L("1 reconnect");
  if (status->reconnects > 1) parts << L("%@ reconnects", QString::number(status->reconnects));
  // None, not an empty string, when no part applies.
  if (parts.isEmpty()) return std::nullopt;
  return parts.join(kSeparator);
}
