#include "app/monitor/NetworkPathView.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

#include "app/core/L.h"
#include "app/core/NorvaneStyle.h"
#include "app/monitor/MonitorFonts.h"

namespace {
constexpr int kPad = 10;
constexpr int kRowGap = 6;
constexpr int kArrowW = 12;
constexpr int kGap = 4;
constexpr int kSubtitlePx = 10;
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

QFont NetworkPathView::subtitleFont() const { return MonitorFonts::mono(kSubtitlePx); }

QFont NetworkPathView::edgeFont() const { return titleFont(); }

int NetworkPathView::boxHeight() const {
  // Room for the title and two subtitle lines, so the strip keeps one height whatever it shows.
  return 8 + QFontMetrics(titleFont()).height() + 2 + 2 * QFontMetrics(subtitleFont()).height() + 8;
}

QSize NetworkPathView::sizeHint() const {
  return {300, kPad + boxHeight() + kRowGap + QFontMetrics(edgeFont()).height() + kPad};
}

void NetworkPathView::paintNode(QPainter& p, const QRectF& box, const QString& title,
                                const QString& subtitle) {
  using namespace NorvaneStyle::Palette;
  QPainterPath shape;
  shape.addRoundedRect(box.adjusted(0.6, 0.6, -0.6, -0.6), 8, 8);
  p.fillPath(shape, chartBox());
  p.strokePath(shape, QPen(chartIn(), 1.2));

  const QRectF inner = box.adjusted(4, 8, -4, -8);
  p.setFont(titleFont());
  p.setPen(chartTitle());
  const int titleH = QFontMetrics(titleFont()).height();
  p.drawText(QRectF(inner.left(), inner.top(), inner.width(), titleH), Qt::AlignCenter, title);

  // At most two lines, shrinking to 70 % before the text is cut.
  const QRectF sub(inner.left(), inner.top() + titleH + 2, inner.width(),
                   inner.height() - titleH - 2);
  QFont f = subtitleFont();
  QStringList lines = subtitle.split(QLatin1Char('\n'));
  for (double scale = 1.0; scale >= 0.7; scale -= 0.05) {
    f.setPixelSize(std::max(1, qRound(kSubtitlePx * scale)));
    QFontMetricsF fm(f);
    bool fits = lines.size() <= 2;
    for (const QString& l : lines) fits = fits && fm.horizontalAdvance(l) <= sub.width();
    if (fits) break;
  }
  QFontMetricsF fm(f);
  if (lines.size() == 1 && fm.horizontalAdvance(lines[0]) > sub.width()) {
    // One long line wraps onto a second before anything is cut.
    const QString s = lines[0];
    qsizetype cut = s.size();
    while (cut > 1 && fm.horizontalAdvance(s.left(cut)) > sub.width()) --cut;
    lines = {s.left(cut), s.mid(cut)};
  }
  lines = lines.mid(0, 2);
  p.setFont(f);
  p.setPen(chartLabel());
  const double lineH = fm.height();
  const double top = sub.top() + (sub.height() - lineH * lines.size()) / 2;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString text = fm.elidedText(lines[i], Qt::ElideRight, sub.width());
    p.drawText(QRectF(sub.left(), top + i * lineH, sub.width(), lineH), Qt::AlignCenter, text);
  }
}

void NetworkPathView::paintEvent(QPaintEvent*) {
  using namespace NorvaneStyle::Palette;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QPainterPath bg;
  bg.addRoundedRect(QRectF(rect()), 10, 10);
  p.fillPath(bg, chartBg());

  const double boxW = (width() - 2 * kPad - 2 * kArrowW - 4 * kGap) / 3.0;
  const double boxH = boxHeight();
  const struct {
    QString title, subtitle;
  } nodes[] = {{L("You"), path_.youSubtitle()},
               {L("Server"), path_.serverSubtitle()},
               {L("Internet"), path_.internetSubtitle()}};
  double x = kPad;
  for (int i = 0; i < 3; ++i) {
    paintNode(p, QRectF(x, kPad, boxW, boxH), nodes[i].title, nodes[i].subtitle);
    x += boxW + kGap;
    if (i < 2) {
      // The arrow between two hops.
      const double cy = kPad + boxH / 2, ax = x + 1, aw = kArrowW - 2;
      QPen pen(chartIn(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.setPen(pen);
      p.drawLine(QPointF(ax, cy), QPointF(ax + aw, cy));
      p.drawLine(QPointF(ax + aw - 3.5, cy - 3.5), QPointF(ax + aw, cy));
      p.drawLine(QPointF(ax + aw - 3.5, cy + 3.5), QPointF(ax + aw, cy));
      x += kArrowW + kGap;
    }
  }
  p.setFont(edgeFont());
  p.setPen(chartOut());
  const int edgeH = QFontMetrics(edgeFont()).height();
  p.drawText(QRectF(kPad, kPad + boxH + kRowGap, width() - 2 * kPad, edgeH), Qt::AlignCenter,
             path_.edgeLabel());
}
