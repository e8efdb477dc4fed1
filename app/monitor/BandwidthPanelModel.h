// The figures and lists of the menu's bandwidth panel, computed from the poller: rate and byte
// texts, the shared scale of the two curves, the usage rows (busiest hosts of a hovered sample
// first) and the text that Copy puts on the clipboard.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/monitor/Usage.h"

namespace BandwidthPanel {

enum class Range { session = 0, history = 1 };

// In the application language: its units and its decimal mark ("1.5 KB/s", «1,5 КБ/с»).
QString formatRate(double bytesPerSecond);
QString formatBytes(qint64 bytes);

// Both histories divided by their common peak (at least 1).
struct Scaled {
  QList<double> in;
  QList<double> out;
};
Scaled scale(const QList<double>& inHistory, const QList<double>& outHistory);

// The talkers of the hovered sample; empty outside the session range or for an index outside
// talkersHistory.
QSet<QString> hoveredTalkers(Range range, std::optional<int> hoverSample,
                             const QList<QStringList>& talkersHistory);

// Session rows (the poller's sites, talkers of the hovered sample first) or the merged history.
QList<UsageRow> usageRows(Range range, std::optional<int> hoverSample,
                          const QList<UsageSite>& sessionSites,
                          const QList<QStringList>& talkersHistory,
                          const QList<UsageSite>& historySites);

// Title, range and one "label<TAB>bytes" line per row, joined by line feeds.
QString copyText(Range range, const QList<UsageRow>& rows);

}  // namespace BandwidthPanel
