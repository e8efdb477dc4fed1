// The strip at the top of the bandwidth panel while connected: "You" → "Server" → "Internet",
// each box with the address of that hop, and under them how the tunnel is carried.
#pragma once

#include <QWidget>

#include "app/monitor/NetworkPath.h"

class NetworkPathView : public QWidget {
  Q_OBJECT
 public:
  explicit NetworkPathView(QWidget* parent = nullptr);

  void setPath(const NetworkPath& path);
  const NetworkPath& path() const { return path_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {200, sizeHint().height()}; }
  bool hasHeightForWidth() const override { return false; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont titleFont() const;
  QFont subtitleFont() const;
  QFont edgeFont() const;
  int boxHeight() const;
  void paintNode(QPainter& p, const QRectF& box, const QString& title, const QString& subtitle);

  NetworkPath path_;
};
