// The strip at the top of the bandwidth panel while connected: "You" → "Server" → "Internet",
// each box with the address of that hop, and under them how the tunnel is carried.
//
// The three addresses share one font size, each on one line while the strip has room for that.
// The boxes take the width their texts need (a server's address is usually the longest) and
// share what is left; when the texts do not fit, all three shrink a step, then the widest of
// "gw 10.7.0.1", "127.0.0.1:1080", "10.7.0.2/24" or the server's "host:port" breaks onto a
// second line, and only then is the server's host cut in its middle, never a size too small to
// read.
// A cut box shows the whole text in its tooltip.
#pragma once

#include <QRectF>
#include <QStringList>
#include <QWidget>
#include <array>

#include "app/monitor/NetworkPath.h"

class NetworkPathView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSubtitlePx = 10;

  explicit NetworkPathView(QWidget* parent = nullptr);

  void setPath(const NetworkPath& path);
  const NetworkPath& path() const { return path_; }

  struct Box {
    QRectF rect;
    QString title;
    QString subtitle;   // the whole text
    QStringList lines;  // as drawn
    bool cut = false;   // a line ends in an ellipsis
  };
  struct Layout {
    int subtitlePx = kSubtitlePx;
    std::array<Box, 3> boxes;
  };
  // Where the boxes stand and what they show at the view's current width.
  Layout layout() const;
  // The whole subtitle of a box whose text had to be cut, else empty.
  QString toolTipAt(QPointF pos) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {200, sizeHint().height()}; }
  bool hasHeightForWidth() const override { return false; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;

 private:
  QFont titleFont() const;
  QFont subtitleFont(int px = kSubtitlePx) const;
  QFont edgeFont() const;
  int boxHeight() const;
  void paintNode(QPainter& p, const Box& box, int subtitlePx);

  NetworkPath path_;
};
