// The signed bootstrap manifest: fallback tunnel servers, further update bases and further DNS
// names, found in a DNS TXT record asked through DNS-over-HTTPS resolvers or, failing that, on
// two web mirrors. Only a manifest that verifies against the built-in key and has not expired
// counts; the newest generation seen is kept in the preferences ("bootManifest",
// "bootGeneration", "bootFetchedAt", "bootSource") and read from there.
//
// No state in memory. refresh() runs once per launch on the Qt loop and writes its progress
// lines to standard output, not to the application log.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/Outcome.h"

class Preferences;

// The errors of the two fetches besides transport and JSON errors.
struct BootstrapError {
  enum Kind { http, noAnswer };
  Kind kind = http;
  int status = 0;  // http: 0 when the answer is not HTTP
  // The platform's generic description of an error without a text of its own.
  QString description() const;
};

// Why a fetch gave no text: its description, as the final "no manifest" line shows it.
struct FetchFailure {
  QString description;
};

class Bootstrap {
 public:
  struct Resolver {
    QString label;
    QUrl endpoint;
  };
  struct Server {
    QString address;    // "a"
    QString transport;  // "t"; empty means any
  };
  struct Manifest {
    qint64 v = 0, g = 0, iat = 0, exp = 0;
    QList<Server> s;
    std::optional<QStringList> u;
    std::optional<qint64> m;
    // None when a required key is missing or a value has another type.
    static std::optional<Manifest> decode(const QByteArray& json);
  };
  // Where refresh() looks and what it uses; the defaults are the build settings.
  struct Env {
    Preferences* prefs = nullptr;
    QStringList names;
    QList<Resolver> resolvers;
    QList<QUrl> mirrors;
    QString publicKeyHex;
    std::function<qint64()> nowSecs;
    std::function<void(const QString&)> print;
    std::function<QCoro::Task<HttpResult>(HttpRequest)> http;
  };
  static Env defaultEnv();

  static constexpr char kKeyId[] = "boot-2026-01";
  static constexpr char kManifestKey[] = "bootManifest";
  static constexpr char kGenerationKey[] = "bootGeneration";
  static constexpr char kFetchedAtKey[] = "bootFetchedAt";
  static constexpr char kSourceKey[] = "bootSource";

  static QCoro::Task<void> refresh(Env env = defaultEnv());
  static QStringList cachedServers(const QString& transport);
  static QStringList cachedServers(const QString& transport, const Preferences& prefs);
  static QStringList updateBases();
  static QStringList updateBases(const Preferences& prefs);

  // Inside the refresh; exposed for tests.
  static QStringList names(const QStringList& defaults, const std::optional<QString>& cached);
  static QCoro::Task<Outcome<QString, FetchFailure>> fetchTXT(const Env& env, const QString& name,
                                                              const QUrl& endpoint);
  static QString unquoteTXT(const QString& data);
  static QCoro::Task<Outcome<QString, FetchFailure>> fetchArtifact(const Env& env, const QUrl& url);
  static bool accept(const Env& env, const QString& text, const QString& source, qint64 cached);
  // Hex to bytes after trimming; none for an odd length or a non-hex pair.
  static std::optional<QByteArray> fromHex(const QString& text);
  // The envelope's Base64: either alphabet, "=" fill optional, no white space.
  static std::optional<QByteArray> decodeBase64(const QString& text);
};
