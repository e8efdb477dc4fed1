/*
 * Turns the raw counts, histories and site lists it is handed into what the bandwidth panel shows.
 * The functions keep no state and work on their arguments alone. Both formatters share one choice
 * of unit, and the row list shares its hover lookup with hoveredTalkers, so the rules for a valid
 * hover live in one place.
 */
#include "app/monitor/BandwidthPanelModel.h"

#include <algorithm>
#include <utility>

#include "app/core/L.h"

namespace BandwidthPanel {

namespace {
// The unit a figure is shown in (0 bytes, 1 KB, 2 MB, 3 GB) and the figure in it. Past a
// gigabyte the figure only grows: 5632.0 GB, not 5.5 TB.
std::pair<int, double> inUnit(double x) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024;
  // The bounds are strict: 1023 stays in bytes, 1024 becomes 1.0 KB and 1536 becomes 1.5 KB.
  if (x < kKB) return {0, x};
  if (x < kMB) return {1, x / kKB};
  if (x < kGB) return {2, x / kMB};
  return {3, x / kGB};
}
}  // namespace

// Each unit is its own text, so a language names and places it, and the figure takes the
// language's decimal mark.
QString formatRate(double bytesPerSecond) {
  const auto [unit, x] = inUnit(bytesPerSecond);
  switch (unit) {
    case 0:
      return L("%.0f B/s", x);
    case 1:
      return L("%.1f KB/s", x);
    case 2:
      return L("%.1f MB/s", x);
    default:
      return L("%.1f GB/s", x);
  }
}

QString formatBytes(qint64 bytes) {
  const auto [unit, x] = inUnit(static_cast<double>(bytes));
  switch (unit) {
    case 0:
      return L("%.0f B", x);
    case 1:
      return L("%.1f KB", x);
    case 2:
      return L("%.1f MB", x);
    default:
      return L("%.1f GB", x);
  }
}

Scaled scale(const QList<double>& inHistory, const QList<double>& outHistory) {
  // Starting at 1 avoids dividing by zero on an idle link and keeps rates below one byte per
  // second from filling the chart. With 300 received and 150 sent as the highest values, the peaks
  // land at 1.0 and 0.5, so the two curves stay comparable.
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
  // The test for a value must come before the index is read from the optional.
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
  // The merged history has no samples to hover, so its rows keep the order they came in.
  if (range == Range::history) {
    for (const UsageSite& s : historySites) rows.append(UsageRow::of(s));
    return rows;
  }
  for (const UsageSite& s : sessionSites) rows.append(UsageRow::of(s));
  const QSet<QString> talkers = hoveredTalkers(range, hoverSample, talkersHistory);
  if (talkers.isEmpty()) return rows;
  // Stable, so both groups keep their incoming order: rows a, b, c, d with talkers c and a become
  // a, c, b, d. A row moves up only if its id equals the host name stored in the sample.
  std::stable_partition(rows.begin(), rows.end(),
                        [&](const UsageRow& r) { return talkers.contains(r.id); });
  return rows;
}

// Rows are written in the order given, each with received and sent added together. Without rows
// the two heading lines remain, and the text never ends in a line feed of its own.
QString copyText(Range range, const QList<UsageRow>& rows) {
  QStringList lines{L("Norvane Tunnel — Bandwidth"),
                    range == Range::history ? L("History") : L("This session")};
  for (const UsageRow& r : rows) {
    lines << r.label + QLatin1Char('\t') + formatBytes(addCounts(r.bytesIn, r.bytesOut));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace BandwidthPanel
