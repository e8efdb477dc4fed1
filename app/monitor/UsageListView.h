// The rows of the panel's usage list: host (cut in the middle when too long) and its bytes,
// the hovered sample's talkers highlighted. Painted as one widget, so a refresh every two
// seconds only repaints and never rebuilds child widgets.
#pragma once

#include <QSet>
#include <QWidget>

#include "app/monitor/Usage.h"

class UsageListView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSpacing = 3;
  explicit UsageListView(QWidget* parent = nullptr);

  void setRows(const QList<UsageRow>& rows, const QSet<QString>& highlighted);
  const QList<UsageRow>& rows() const { return rows_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int rowHeight() const;
  QList<UsageRow> rows_;
  QSet<QString> highlighted_;
};
