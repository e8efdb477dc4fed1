#include "app/monitor/NetworkPathView.h"

#include <QFontDatabase>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <cmath>
#include <numeric>

#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/monitor/MonitorFonts.h"

namespace {
constexpr int kPad = 10;
constexpr int kRowGap = 6;
constexpr int kArrowW = 10;
constexpr int kGap = 4;
constexpr int kBoxPadX = 4;
// Smaller than this the addresses are hard to read on a 1x screen: a long host name is cut in
// its middle instead, with the whole address in the tooltip.
constexpr int kMinSubtitlePx = 9;

// A one-line address split where a reader expects it: before the last word ("gw" and the
// address), before the port, or before the prefix length.
QStringList broken(const QString& s) {
  if (const qsizetype sp = s.lastIndexOf(QLatin1Char(' ')); sp > 0 && sp + 1 < s.size())
    return {s.left(sp), s.mid(sp + 1)};
  for (QLatin1Char at : {QLatin1Char(':'), QLatin1Char('/')})
    if (const qsizetype i = s.indexOf(at); i > 0 && i + 1 < s.size()) return {s.left(i), s.mid(i)};
  return {s};
}

double widest(const QStringList& lines, const QFontMetricsF& fm) {
  double w = 0;
  for (const QString& l : lines) w = std::max(w, fm.horizontalAdvance(l));
  return w;
}
}  // namespace

NetworkPathView::NetworkPathView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NetworkPathView::setPath(const NetworkPath& path) {
  path_ = path;
  update();
}

QFont NetworkPathView::titleFont() const {
  return MonitorFonts::ui(MonitorFonts::kCaption2, QFont::DemiBold);
}

QFont NetworkPathView::subtitleFont(int px) const { return MonitorFonts::mono(px); }

QFont NetworkPathView::edgeFont() const { return titleFont(); }

int NetworkPathView::boxHeight() const {
  // Room for the title and two subtitle lines, so the strip keeps one height whatever it shows.
  return 8 + QFontMetrics(titleFont()).height() + 2 + 2 * QFontMetrics(subtitleFont()).height() + 8;
}

QSize NetworkPathView::sizeHint() const {
  return {300, kPad + boxHeight() + kRowGap + QFontMetrics(edgeFont()).height() + kPad};
}

NetworkPathView::Layout NetworkPathView::layout() const {
  Layout out;
  const QString titles[] = {L("You"), L("Server"), L("Internet")};
  const QString subtitles[] = {path_.youSubtitle(), path_.serverSubtitle(),
                               path_.internetSubtitle()};
  const double avail = std::max(0.0, double(width() - 2 * kPad - 2 * kArrowW - 4 * kGap));
  const QFontMetricsF titleFm(titleFont());
  std::array<QStringList, 3> lines;
  std::array<double, 3> need{};
  auto measure = [&](const QFontMetricsF& fm) {
    for (int i = 0; i < 3; ++i)
      need[i] = std::ceil(std::max(titleFm.horizontalAdvance(titles[i]), widest(lines[i], fm))) +
                2 * kBoxPadX;
    return std::accumulate(need.begin(), need.end(), 0.0);
  };
  // Every address starts on one line, the server's too (its text marks where it may break:
  // before the port): it breaks only when the three boxes cannot hold it on one line, never
  // because its box was handed a third of the width. As few lines broken as will do, at the
  // larger size before the smaller one; the widest address breaks first.
  const std::array<QString, 3> oneLine = {
      subtitles[0], QString(subtitles[1]).remove(QLatin1Char('\n')), subtitles[2]};
  const std::array<QStringList, 3> twoLines = {
      broken(subtitles[0]), subtitles[1].split(QLatin1Char('\n')), broken(subtitles[2])};
  bool fits = false;
  for (int breaks = 0; breaks <= 3 && !fits; ++breaks) {
    for (int px = kSubtitlePx; px >= kMinSubtitlePx && !fits; --px) {
      const QFontMetricsF fm(subtitleFont(px));
      for (int i = 0; i < 3; ++i) lines[i] = {oneLine[i]};
      out.subtitlePx = px;
      fits = measure(fm) <= avail;
      for (int b = 0; b < breaks && !fits; ++b) {
        int pick = -1;
        for (int i = 0; i < 3; ++i)
          if (lines[i].size() == 1 && twoLines[i].size() == 2 && (pick < 0 || need[i] > need[pick]))
            pick = i;
        if (pick < 0) break;
        lines[pick] = twoLines[pick];
        fits = measure(fm) <= avail;
      }
    }
  }
  const double total = std::accumulate(need.begin(), need.end(), 0.0);
  std::array<double, 3> width = need;
  // Share what is left evenly. When even the smallest font does not fit, the server's box gives
  // up what it lacks and its host is cut in the middle, so both ends of the name stay; only when
  // that leaves it less than half of what it asked for does every box give up room in
  // proportion to what it asked for.
  const double serverRoom = avail - need[0] - need[2];
  const bool cutServer = !fits && serverRoom >= need[1] / 2;
  if (fits) {
    for (double& w : width) w += (avail - total) / 3;
  } else if (cutServer) {
    width[1] = serverRoom;
  } else if (total > 0) {
    for (double& w : width) w *= avail / total;
  }
  const QFontMetricsF fm(subtitleFont(out.subtitlePx));
  double x = kPad;
  for (int i = 0; i < 3; ++i) {
    Box& b = out.boxes[i];
    b.rect = QRectF(x, kPad, width[i], boxHeight());
    b.title = titles[i];
    b.subtitle = subtitles[i];
    const double room = b.rect.width() - 2 * kBoxPadX;
    const Qt::TextElideMode mode = i == 1 && cutServer ? Qt::ElideMiddle : Qt::ElideRight;
    for (QString l : lines[i].mid(0, 2)) {
      const QString shown = fm.elidedText(l, mode, room);
      b.cut = b.cut || shown != l;
      b.lines << shown;
    }
    b.cut = b.cut || lines[i].size() > 2;
    x += b.rect.width() + kGap + kArrowW + kGap;
  }
  return out;
}

QString NetworkPathView::toolTipAt(QPointF pos) const {
  for (const Box& b : layout().boxes)
    if (b.cut && b.rect.contains(pos)) return QString(b.subtitle).replace(QLatin1Char('\n'), "");
  return {};
}

bool NetworkPathView::event(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QWidget::event(e);
  auto* help = static_cast<QHelpEvent*>(e);
  const QString tip = toolTipAt(help->pos());
  if (tip.isEmpty()) {
    QToolTip::hideText();
    e->ignore();
  } else {
    QToolTip::showText(help->globalPos(), tip, this);
  }
  return true;
}

void NetworkPathView::paintNode(QPainter& p, const Box& box, int subtitlePx) {
  using namespace NorvaneStyle::Palette;
  QPainterPath shape;
  shape.addRoundedRect(box.rect.adjusted(0.6, 0.6, -0.6, -0.6), 8, 8);
  p.fillPath(shape, chartBox());
  p.strokePath(shape, QPen(chartIn(), 1.2));

  const QRectF inner = box.rect.adjusted(kBoxPadX, 8, -kBoxPadX, -8);
  p.setFont(titleFont());
  p.setPen(chartTitle());
  const int titleH = QFontMetrics(titleFont()).height();
  p.drawText(QRectF(inner.left(), inner.top(), inner.width(), titleH), Qt::AlignCenter, box.title);

  const QRectF sub(inner.left(), inner.top() + titleH + 2, inner.width(),
                   inner.height() - titleH - 2);
  const QFont f = subtitleFont(subtitlePx);
  p.setFont(f);
  p.setPen(chartLabel());
  const double lineH = QFontMetricsF(f).height();
  const double top = sub.top() + (sub.height() - lineH * box.lines.size()) / 2;
  for (qsizetype i = 0; i < box.lines.size(); ++i)
    p.drawText(QRectF(sub.left(), top + i * lineH, sub.width(), lineH), Qt::AlignCenter,
               box.lines[i]);
}

void NetworkPathView::paintEvent(QPaintEvent*) {
  using namespace NorvaneStyle::Palette;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QPainterPath bg;
  bg.addRoundedRect(QRectF(rect()), 10, 10);
  p.fillPath(bg, chartBg());

  const Layout l = layout();
  for (int i = 0; i < 3; ++i) {
    const QRectF& box = l.boxes[i].rect;
    paintNode(p, l.boxes[i], l.subtitlePx);
    if (i == 2) break;
    // The arrow between two hops.
    const double cy = box.center().y(), ax = box.right() + kGap + 1, aw = kArrowW - 2;
    p.setPen(QPen(chartIn(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(ax, cy), QPointF(ax + aw, cy));
    p.drawLine(QPointF(ax + aw - 3.5, cy - 3.5), QPointF(ax + aw, cy));
    p.drawLine(QPointF(ax + aw - 3.5, cy + 3.5), QPointF(ax + aw, cy));
  }
  p.setFont(edgeFont());
  p.setPen(chartOut());
  const int edgeH = QFontMetrics(edgeFont()).height();
  p.drawText(QRectF(kPad, kPad + boxHeight() + kRowGap, width() - 2 * kPad, edgeH), Qt::AlignCenter,
             path_.edgeLabel());
}
