/*
 * Polls the coordinator over HTTP and holds the last list it could read beside the latest error.
 * start() fetches at once and sets the repeating timer; fetch() checks the address, sends the
 * request and, when the reply finishes, hands its body to decode(). changed() is emitted when a
 * request starts and when an attempt ends, so listeners read the state again through the getters.
 * routes_ is replaced only after a successful decode, so an error leaves the earlier list in
 * place.
 */
#include "app/monitor/RoutesFetcher.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>

#include "app/monitor/JsonRead.h"

bool ManagedRoute::isDefaultRoute() const {
  return dest == QLatin1String("0.0.0.0/0") || dest == QLatin1String("::/0");
}

RoutesFetcher::RoutesFetcher(QString coordURL, QString token, QString networkId,
                             Scheduler& scheduler, QObject* parent)
    : QObject(parent),
      coordURL_(std::move(coordURL)),
      token_(std::move(token)),
      networkId_(std::move(networkId)),
      scheduler_(scheduler),
      nam_(new QNetworkAccessManager(this)) {}

// The scheduler is held by reference and its callback captures this, so the timer must not outlive
// the object.
RoutesFetcher::~RoutesFetcher() { stopTimer(); }

void RoutesFetcher::start() {
  fetch();
  // A second start() replaces the timer; otherwise two would run and stopTimer() could cancel only
  // the newer.
  if (timer_) scheduler_.cancel(timer_);
  timer_ = scheduler_.every(kIntervalMs, [this] { fetch(); });
}

void RoutesFetcher::stopTimer() {
  if (timer_) scheduler_.cancel(timer_);
  timer_ = 0;
}

QString RoutesFetcher::requestURL() const {
  return coordURL_ + QLatin1String("/coord/routes?network=") +
         (networkId_.isEmpty() ? QStringLiteral("default") : networkId_);
}

// All or nothing: one entry with a missing or mistyped field throws Unreadable and the whole list
// is refused.
std::optional<QList<ManagedRoute>> RoutesFetcher::decode(const QByteArray& body) {
  using namespace monitorjson;
  std::optional<nlohmann::json> doc = parse(body);
  if (!doc) return std::nullopt;
  auto readRoutes = [](const nlohmann::json& list) {
    if (!list.is_array()) throw Unreadable("routes");
    QList<ManagedRoute> out;
    for (const nlohmann::json& r : list) {
      if (!r.is_object()) throw Unreadable("route");
      out.append(ManagedRoute{text(required(r, "dest")), text(required(r, "via")),
                              integer<qint64>(required(r, "metric"))});
    }
    return out;
  };
  try {
    // The version must be present and an integer, though its value is not used. An error object
    // fails here.
    if (doc->is_object()) {
      (void)integer<qint64>(required(*doc, "version"));
      return readRoutes(required(*doc, "routes"));
    }
    return readRoutes(*doc);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

void RoutesFetcher::fetch() {
  if (coordURL_.isEmpty()) {
    error_ = QStringLiteral("Coord URL is not set in Settings.");
    emit changed();
    return;
  }
  // Joined as text, as stored: no trimming or encoding.
  QUrl url(requestURL(), QUrl::StrictMode);
  // A relative address is valid to QUrl: "example.com" without a scheme parses as a path, hence
  // the checks for scheme and host.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    error_ = QStringLiteral("Invalid coord URL.");
    emit changed();
    return;
  }
  loading_ = true;
  emit changed();
  QNetworkRequest req(url);
  req.setTransferTimeout(kTimeoutMs);
  // The request carries the session token: never on to another host.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   QNetworkRequest::SameOriginRedirectPolicy);
  if (!token_.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
  QNetworkReply* reply = nam_->get(req);
  QPointer<RoutesFetcher> self(this);
  connect(reply, &QNetworkReply::finished, this, [self, reply] {
    // The reply is still emitting finished here, so it is deleted later from the event loop.
    reply->deleteLater();
    if (!self) return;
    self->loading_ = false;
    const QByteArray body = reply->readAll();
    // Qt also reports an error for statuses such as 401. Those have a status and go on to the body
    // checks; the error text is used when no HTTP answer came.
    const bool httpAnswer = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (!httpAnswer && reply->error() != QNetworkReply::NoError) {
      self->error_ = reply->errorString();
    } else if (body.isEmpty()) {
      self->error_ = QStringLiteral("Empty response");
    } else if (std::optional<QList<ManagedRoute>> routes = decode(body)) {
      self->routes_ = *routes;
      self->error_.reset();
    } else {
      self->error_ = QStringLiteral("Unexpected response format.");
    }
    emit self->changed();
  });
}
