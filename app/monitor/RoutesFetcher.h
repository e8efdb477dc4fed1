// RoutesFetcher: asks the coordination server for the routes it pushes for the configured
// network, once when the Managed Routes window is shown and every 10 s while it stays shown.
// The address, token and network are fixed when it is built. Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "app/core/Scheduler.h"

class QNetworkAccessManager;

struct ManagedRoute {
  QString dest;  // CIDR; the row's identity
  QString via;   // may be empty
  qint64 metric = 0;
  bool operator==(const ManagedRoute&) const = default;

  bool isDefaultRoute() const;
};

class RoutesFetcher : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kIntervalMs = 10'000;
  static constexpr int kTimeoutMs = 8000;

  RoutesFetcher(QString coordURL, QString token, QString networkId, Scheduler& scheduler,
                QObject* parent = nullptr);
  ~RoutesFetcher() override;

  const QList<ManagedRoute>& routes() const { return routes_; }
  const std::optional<QString>& error() const { return error_; }
  bool loading() const { return loading_; }
  bool timerRunning() const { return timer_ != 0; }

  // One fetch now and one every 10 s; the window calls it each time it is shown.
  void start();
  // The window left the screen.
  void stopTimer();
  void fetch();

  // The request's address: coordURL + "/coord/routes?network=" + id ("default" when empty).
  QString requestURL() const;
  // The object form {"version", "routes"} or a bare array; none for anything else.
  static std::optional<QList<ManagedRoute>> decode(const QByteArray& body);

 signals:
  void changed();

 private:
  QString coordURL_;
  QString token_;
  QString networkId_;
  Scheduler& scheduler_;
  QNetworkAccessManager* nam_;
  QList<ManagedRoute> routes_;
  std::optional<QString> error_;
  bool loading_ = false;
  Scheduler::TimerId timer_ = 0;
};
