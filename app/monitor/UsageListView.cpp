/*
 * Paints the usage rows directly, with the label on the left and the byte total on the right.
 * setRows stores the rows and schedules a repaint, and the widget's fixed height follows from the
 * row count. Measuring and painting share rowHeight() and kSpacing, so the two have to change
 * together.
 */
#include "app/monitor/UsageListView.h"

#include <QFontDatabase>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/NorvaneStyle.h"
#include "app/monitor/BandwidthPanelModel.h"
#include "app/monitor/MonitorFonts.h"

namespace {
QFont labelFont() { return MonitorFonts::ui(MonitorFonts::kCaption2 + 1); }
QFont bytesFont() { return MonitorFonts::mono(MonitorFonts::kCaption2 + 1); }
}  // namespace

UsageListView::UsageListView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

int UsageListView::rowHeight() const {
  // The taller font sets the height, and the 2 extra pixels are the one-pixel inset above and
  // below the text in paintEvent.
  return std::max(QFontMetrics(labelFont()).height(), QFontMetrics(bytesFont()).height()) + 2;
}

void UsageListView::setRows(const QList<UsageRow>& rows, const QSet<QString>& highlighted) {
  // Compared before rows_ is replaced. Height depends on the count alone, so new figures for the
  // same number of rows cause no layout work.
  const bool resize = rows.size() != rows_.size();
  rows_ = rows;
  highlighted_ = highlighted;
  if (resize) {
    setFixedHeight(sizeHint().height());
    updateGeometry();
  }
  update();
}

QSize UsageListView::sizeHint() const {
  const int n = static_cast<int>(rows_.size());
  // Spacing lies between rows only: three rows of 16 give 48 + 6 = 54. Without rows the height is
  // 0, not a negative gap.
  return {200, n ? n * rowHeight() + (n - 1) * kSpacing : 0};
}

void UsageListView::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int h = rowHeight();
  const QFontMetrics lm(labelFont()), bm(bytesFont());
  QColor secondary = palette().color(QPalette::PlaceholderText);
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    const QRect row(0, static_cast<int>(i) * (h + kSpacing), width(), h);
    // Rows outside the area to be repainted are skipped.
    if (!row.intersects(e->rect())) continue;
    const UsageRow& r = rows_[i];
    if (highlighted_.contains(r.id)) {
      QColor c = NorvaneStyle::Palette::chartIn();
      c.setAlphaF(0.28);
      QPainterPath bg;
      bg.addRoundedRect(QRectF(row), 4, 4);
      p.fillPath(bg, c);
    }
    const QRect inner = row.adjusted(4, 1, -4, -1);
    const QString bytes = BandwidthPanel::formatBytes(addCounts(r.bytesIn, r.bytesOut));
    const int bytesW = bm.horizontalAdvance(bytes);
    p.setFont(bytesFont());
    p.setPen(secondary);
    p.drawText(inner, Qt::AlignRight | Qt::AlignVCenter, bytes);
    p.setFont(labelFont());
    p.setPen(palette().color(QPalette::WindowText));
    // The bytes are measured first and the label gets the rest. At width 200 with 50 pixels of
    // bytes, 192 - 58 leaves 134.
    const QRect labelRect = inner.adjusted(0, 0, -(bytesW + 8), 0);
    p.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter,
               lm.elidedText(r.label, Qt::ElideMiddle, labelRect.width()));
  }
}
