// Asks the update server, at start and every six hours, whether a newer build exists, and
// publishes it (`available`) with how strongly to push it (`urgency`).
//
// The bases asked, in order: the one the service's configuration named (remember(base:)),
// then the signed bootstrap manifest's. The first base that answers 200 decides; failures are
// silent. Runs on the Qt loop; every clock, timer and request comes through Deps.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/bootstrap/HttpExchange.h"

class Preferences;

class UpdateChecker : public QObject {
  Q_OBJECT
  Q_PROPERTY(int urgency READ urgencyValue NOTIFY urgencyChanged)
  Q_PROPERTY(bool installing READ installing WRITE setInstalling NOTIFY installingChanged)

 public:
  struct Available {
    QString versionName;
    qint64 versionCode = 0;
    QUrl url;                       // always https
    std::optional<QString> sha256;  // never the empty text
    qint64 minVersionCode = 0;
    bool operator==(const Available&) const = default;
  };
  enum class Urgency { info, warn, critical };

  struct Deps {
    Preferences* prefs = nullptr;
    std::function<QDateTime()> now;
    std::function<qint64()> ownBuild;
    std::function<QStringList()> bootstrapBases;
    std::function<QCoro::Task<HttpResult>(HttpRequest)> http;
    // Calls fire every interval until the returned object is destroyed.
    std::function<std::unique_ptr<QObject>(std::chrono::seconds interval,
                                           std::function<void()> fire)>
        startRepeating;
  };
  static Deps defaultDeps();

  static constexpr char kBaseKey[] = "updateBaseURL";
  static constexpr char kOutdatedSinceKey[] = "updateOutdatedSince";
  static constexpr std::chrono::seconds kInterval{21600};

  explicit UpdateChecker(Deps deps, QObject* parent = nullptr);
  ~UpdateChecker() override;
  static UpdateChecker& shared();

  const std::optional<Available>& available() const { return available_; }
  Urgency urgency() const { return urgency_; }
  int urgencyValue() const { return static_cast<int>(urgency_); }
  bool installing() const { return installing_; }
  void setInstalling(bool on);

  // A check now, then one every six hours; calling it again keeps one timer.
  void start();
  QCoro::Task<void> check();

  static std::optional<Available> parse(const QByteArray& body, qint64 ownBuild);
  // Stores the service's update base; the first one ever stored starts a check.
  void remember(const QString& base);

 signals:
  void availableChanged();
  void urgencyChanged();
  void installingChanged();

 private:
  QStringList bases() const;
  Urgency urgencyFor(const std::optional<Available>& a, qint64 ownBuild);

  Deps deps_;
  std::optional<Available> available_;
  Urgency urgency_ = Urgency::info;
  bool installing_ = false;
  std::unique_ptr<QObject> timer_;
};
