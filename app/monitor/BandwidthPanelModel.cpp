#include "app/monitor/BandwidthPanelModel.h"

#include <algorithm>

#include "app/core/L.h"

namespace BandwidthPanel {

namespace {
QString scaled(double x, const char* unit) {
  constexpr double kKB = 1024.0, kMB = 1048576.0;
  if (x < kKB) return QString::asprintf("%.0f %s", x, unit);
  if (x < kMB) return QString::asprintf("%.1f K%s", x / kKB, unit);
  return QString::asprintf("%.1f M%s", x / kMB, unit);
}
}  // namespace

QString formatRate(double bytesPerSecond) { return scaled(bytesPerSecond, "B/s"); }

QString formatBytes(qint64 bytes) { return scaled(static_cast<double>(bytes), "B"); }

Scaled scale(const QList<double>& inHistory, const QList<double>& outHistory) {
  double peak = 1.0;
  for (double v : inHistory) peak = std::max(peak, v);
  for (double v : outHistory) peak = std::max(peak, v);
  Scaled s;
  for (double v : inHistory) s.in.append(v / peak);
  for (double v : outHistory) s.out.append(v / peak);
  return s;
}

QSet<QString> hoveredTalkers(Range range, std::optional<int> hoverSample,
                             const QList<QStringList>& talkersHistory) {
  if (range != Range::session || !hoverSample || *hoverSample < 0 ||
      *hoverSample >= talkersHistory.size())
    return {};
  const QStringList& t = talkersHistory[*hoverSample];
  return QSet<QString>(t.begin(), t.end());
}

QList<UsageRow> usageRows(Range range, std::optional<int> hoverSample,
                          const QList<UsageSite>& sessionSites,
                          const QList<QStringList>& talkersHistory,
                          const QList<UsageSite>& historySites) {
  QList<UsageRow> rows;
  if (range == Range::history) {
    for (const UsageSite& s : historySites) rows.append(UsageRow::of(s));
    return rows;
  }
  for (const UsageSite& s : sessionSites) rows.append(UsageRow::of(s));
  const QSet<QString> talkers = hoveredTalkers(range, hoverSample, talkersHistory);
  if (talkers.isEmpty()) return rows;
  std::stable_partition(rows.begin(), rows.end(),
                        [&](const UsageRow& r) { return talkers.contains(r.id); });
  return rows;
}

QString copyText(Range range, const QList<UsageRow>& rows) {
  QStringList lines{L("Norvane Tunnel — Bandwidth"),
                    range == Range::history ? L("History") : L("This session")};
  for (const UsageRow& r : rows) {
    lines << r.label + QLatin1Char('\t') + formatBytes(addCounts(r.bytesIn, r.bytesOut));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace BandwidthPanel
