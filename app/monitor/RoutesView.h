// The Managed Routes window's content: the routes the coordination server pushes for the
// configured network, read-only, fetched when shown and every 10 s while shown.
#pragma once

#include <QWidget>

#include "app/monitor/RoutesFetcher.h"

class QLabel;
class QProgressBar;
class QStackedWidget;
class QTableWidget;

class RoutesView : public QWidget {
  Q_OBJECT
 public:
  // The fetcher's address, token and network are those of config when the view is built.
  RoutesView(const QString& coordURL, const QString& token, const QString& networkId,
             Scheduler& scheduler, QWidget* parent = nullptr);

  RoutesFetcher& fetcher() { return fetcher_; }
  QTableWidget* table() const { return table_; }
  QLabel* messageLabel() const { return message_; }
  // Which of the three contents shows: 0 error, 1 table, 2 no routes.
  int page() const;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void refresh();

  RoutesFetcher fetcher_;
  QProgressBar* spinner_;
  QStackedWidget* pages_;
  QLabel* icon_;
  QLabel* message_;
  QTableWidget* table_;
  QLabel* emptyIcon_;
  int cellInset_ = 6;
};
