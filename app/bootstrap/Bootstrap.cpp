/*
 * Searches for a signed manifest, checks it and keeps it in the preferences, from which the server
 * and update lists are later read. refresh() tries each DNS name at each resolver through
 * fetchTXT(), then the mirrors through fetchArtifact(), and hands each fetched text to accept();
 * the first true ends the search. accept() verifies the signature before it parses the payload,
 * and writes to the preferences only for a higher generation. cachedServers(), updateBases() and
 * names() parse the stored text again by their own rules, without Manifest::decode(). Clock,
 * output, HTTP and preferences come in through Env, which lets a test replace them.
 */
#include "app/bootstrap/Bootstrap.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrlQuery>
#include <cstdio>

#include "app/bootstrap/BootstrapSettings.h"
#include "app/bootstrap/SharedSession.h"
#include "app/core/Preferences.h"
#include "common/devicesign.h"

namespace {

// Empty parts between semicolons are dropped before trimming, so "a; b;" gives "a" and "b"; a part
// of white space alone stays as an empty entry.
QStringList settingList(const char* value) {
  QStringList out;
  for (const QString& s : QString::fromUtf8(value).split(u';', Qt::SkipEmptyParts))
    out.append(s.trimmed());
  return out;
}

// A whole number that fits qint64, or none. toInteger() falls back to 0 for a fraction or an
// out-of-range number, so the comparison exposes it: 7.5 gives 0, which differs from 7.5, while
// 7.0 gives 7 and passes.
std::optional<qint64> integer(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  const qint64 i = v.toInteger();
  if (static_cast<double>(i) != d) return std::nullopt;
  return i;
}

// The stored manifest's list under key, when every element passes ok; none otherwise.
std::optional<QJsonArray> storedList(const Preferences& prefs, const char* key,
                                     bool (QJsonValue::*ok)() const) {
  auto text = prefs.string(Bootstrap::kManifestKey);
  if (!text) return std::nullopt;
  QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
  QJsonValue list = doc.object().value(QLatin1String(key));
  if (!doc.isObject() || !list.isArray()) return std::nullopt;
  // One element of the wrong type discards the whole list, so the readers never work on part of a
  // malformed one.
  for (const QJsonValue& e : list.toArray())
    if (!(e.*ok)()) return std::nullopt;
  return list.toArray();
}

// The message is the decoded payload, not its Base64 text. The spans only borrow the arrays'
// memory, which the caller's references keep alive for the length of the call.
bool verifyEd25519(const QByteArray& key, const QByteArray& sig, const QByteArray& msg) {
  auto bytes = [](const QByteArray& b) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.constData()),
                                    size_t(b.size()));
  };
  return nv::devicesign::Verify(bytes(key), std::string_view(msg.constData(), size_t(msg.size())),
                                bytes(sig));
}

}  // namespace

QString BootstrapError::description() const {
  return QStringLiteral(
             "The operation couldn’t be completed. (NorvaneTunnel.BootstrapError "
             "error %1.)")
      .arg(kind == http ? 0 : 1);
}

Bootstrap::Env Bootstrap::defaultEnv() {
  Env e;
  e.prefs = &Preferences::standard();
  e.names = settingList(BootstrapSettings::kBootstrapNames);
  const QStringList byIP = settingList(BootstrapSettings::kDoHProviders);
  const QStringList byName = settingList(BootstrapSettings::kDoHNamedResolvers);
  const QStringList labels{"Cloudflare IP", "Google IP"}, nameLabels{"Cloudflare", "Google"};
  // Labels are paired with endpoints by position, and there are two for each list, so the bound
  // keeps labels[i] in range; further configured endpoints are ignored. The numeric-address
  // resolvers go in first and are therefore asked first.
  for (qsizetype i = 0; i < byIP.size() && i < 2; ++i)
    e.resolvers.append({labels[i], QUrl(byIP[i])});
  for (qsizetype i = 0; i < byName.size() && i < 2; ++i)
    e.resolvers.append({nameLabels[i], QUrl(byName[i])});
  for (const QString& m : settingList(BootstrapSettings::kBootstrapMirrors))
    e.mirrors.append(QUrl(m));
  e.publicKeyHex = QString::fromLatin1(BootstrapSettings::kBootstrapPublicKey);
  e.nowSecs = [] { return QDateTime::currentSecsSinceEpoch(); };
  // Flushed after each line, so progress shows at once even when standard output is a buffered
  // pipe.
  e.print = [](const QString& line) {
    std::fputs((line + u'\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
  };
  e.http = [](HttpRequest req) -> QCoro::Task<HttpResult> {
    co_return co_await httpExchange(sharedSession(), std::move(req), HttpOptions{});
  };
  return e;
}

std::optional<Bootstrap::Manifest> Bootstrap::Manifest::decode(const QByteArray& json) {
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  auto v = integer(o.value("v")), g = integer(o.value("g")), iat = integer(o.value("iat")),
       exp = integer(o.value("exp"));
  // The four numbers and the "s" list are required; "u" and "m" further down may be absent or
  // null.
  if (!v || !g || !iat || !exp || !o.value("s").isArray()) return std::nullopt;
  Manifest out{*v, *g, *iat, *exp, {}, {}, {}};
  for (const QJsonValue& e : o.value("s").toArray()) {
    QJsonObject so = e.toObject();
    QJsonValue a = so.value("a"), t = so.value("t");
    if (!e.isObject() || !a.isString()) return std::nullopt;
    // A missing or null "t" passes, and toString() below turns it into the empty transport that
    // stands for any.
    if (!t.isUndefined() && !t.isNull() && !t.isString()) return std::nullopt;
    out.s.append({a.toString(), t.toString()});
  }
  if (QJsonValue u = o.value("u"); !u.isUndefined() && !u.isNull()) {
    if (!u.isArray()) return std::nullopt;
    // Created before the loop so that an empty "u" list stays distinct from an absent one.
    out.u.emplace();
    for (const QJsonValue& e : u.toArray()) {
      if (!e.isString()) return std::nullopt;
      out.u->append(e.toString());
    }
  }
  if (QJsonValue m = o.value("m"); !m.isUndefined() && !m.isNull()) {
    out.m = integer(m);
    if (!out.m) return std::nullopt;
  }
  return out;
}

// The built-in names keep their place at the front and the stored manifest's "d" names follow,
// trimmed and without duplicates. Whatever is wrong with the stored text, the defaults are still
// returned, so a refresh can always start from them.
QStringList Bootstrap::names(const QStringList& defaults, const std::optional<QString>& cached) {
  QStringList out = defaults;
  if (!cached) return out;
  QJsonDocument doc = QJsonDocument::fromJson(cached->toUtf8());
  if (!doc.isObject() || !doc.object().value("d").isArray()) return out;
  const QJsonArray d = doc.object().value("d").toArray();
  // Checked in full before the first append, so a bad entry late in the list cannot leave half of
  // it added.
  for (const QJsonValue& e : d)
    if (!e.isString()) return out;
  for (const QJsonValue& e : d) {
    QString n = e.toString().trimmed();
    if (!n.isEmpty() && !out.contains(n)) out.append(n);
  }
  return out;
}

// Joins the quoted strings of a TXT record, as a long record comes split into several: "abc" "def"
// gives abcdef. Characters outside quotes are dropped, so unquoted data gives an empty text, and a
// string left open keeps what was read.
QString Bootstrap::unquoteTXT(const QString& data) {
  QString out;
  bool inside = false, escape = false;
  for (QChar c : data) {
    // Tested first, so that an escaped quote is taken as text and does not close the string.
    if (escape) {
      out.append(c);
      escape = false;
    } else if (inside && c == u'\\') {
      escape = true;
    } else if (c == u'"') {
      inside = !inside;
    } else if (inside) {
      out.append(c);
    }
  }
  return out;
}

namespace {

// One GET on the shared session; anything but an HTTP 200 answer is a failure.
QCoro::Task<Outcome<HttpResponse, FetchFailure>> fetch(const Bootstrap::Env& env, QUrl url,
                                                       std::chrono::seconds timeout,
                                                       QByteArray accept) {
  HttpRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.setHeader("Accept", accept);
  // env is a reference held across this suspension; it stays valid because refresh() owns its Env
  // by value and awaits the fetches one after another.
  HttpResult res = co_await env.http(std::move(req));
  if (!res.ok()) co_return FetchFailure{res.error().description};
  if (res->status != 200)
    co_return FetchFailure{BootstrapError{BootstrapError::http, res->status}.description()};
  co_return std::move(res).value();
}

}  // namespace

QCoro::Task<Outcome<QString, FetchFailure>> Bootstrap::fetchTXT(const Env& env, const QString& name,
                                                                const QUrl& endpoint) {
  QUrl url = endpoint;
  QUrlQuery q;
  q.addQueryItem("name", name);
  q.addQueryItem("type", "TXT");
  // Replaces whatever query the endpoint already had.
  url.setQuery(q);
  auto res = co_await fetch(env, url, std::chrono::seconds(6), "application/dns-json");
  if (!res.ok()) co_return res.error();
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(res->body, &err);
  if (err.error != QJsonParseError::NoError) co_return FetchFailure{err.errorString()};
  const FetchFailure noAnswer{BootstrapError{BootstrapError::noAnswer, 0}.description()};
  QJsonValue answers = doc.object().value("Answer");
  if (!doc.isObject() || !answers.isArray()) co_return noAnswer;
  // A single non-object entry makes the whole answer unusable, even when a good TXT record comes
  // before it.
  for (const QJsonValue& a : answers.toArray())
    if (!a.isObject()) co_return noAnswer;
  for (const QJsonValue& a : answers.toArray()) {
    // 16 is the DNS type number of TXT. Other records, such as a CNAME on the way to the name, are
    // passed over; a type that is no whole number reads as none and is passed over too.
    if (integer(a.toObject().value("type")) != 16) continue;
    QJsonValue data = a.toObject().value("data");
    if (!data.isString()) co_return noAnswer;
    // The first TXT record decides. Later ones are not tried, even if this one turns out to hold
    // something else.
    co_return unquoteTXT(data.toString());
  }
  co_return noAnswer;
}

QCoro::Task<Outcome<QString, FetchFailure>> Bootstrap::fetchArtifact(const Env& env,
                                                                     const QUrl& url) {
  auto res = co_await fetch(env, url, std::chrono::seconds(8), "text/plain");
  if (!res.ok()) co_return res.error();
  auto decoder = QStringDecoder(QStringDecoder::Utf8);
  // The decoder works when its result is converted to QString, so hasError() means something only
  // after this line. Invalid UTF-8 then yields an empty text, not a fetch failure, and is refused
  // later by accept().
  QString text = decoder.decode(res->body);
  co_return decoder.hasError() ? QString() : text;
}

// Each pair of digits makes one byte: "fF" is 15 * 16 + 15 = 255. Empty input gives an empty
// array, not none.
std::optional<QByteArray> Bootstrap::fromHex(const QString& text) {
  const QString t = text.trimmed();
  if (t.size() % 2 != 0) return std::nullopt;
  auto digit = [](QChar c) -> int {
    if (c >= u'0' && c <= u'9') return c.unicode() - '0';
    if (c >= u'a' && c <= u'f') return c.unicode() - 'a' + 10;
    if (c >= u'A' && c <= u'F') return c.unicode() - 'A' + 10;
    return -1;
  };
  QByteArray out;
  for (qsizetype i = 0; i < t.size(); i += 2) {
    const int hi = digit(t[i]), lo = digit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.append(char(hi * 16 + lo));
  }
  return out;
}

std::optional<QByteArray> Bootstrap::decodeBase64(const QString& text) {
  QString s = text;
  // Maps the URL-safe alphabet to the standard one, then fills to a multiple of four: "-_8"
  // becomes "+/8=". A surplus "=" is not forgiven, since "+/8B=" is filled to eight characters and
  // fails to decode.
  s.replace(u'-', u'+').replace(u'_', u'/');
  while (s.size() % 4 != 0) s.append(u'=');
  auto r = QByteArray::fromBase64Encoding(s.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // Converting to Latin-1 replaces characters it cannot hold; the round trip refuses a text that
  // was changed that way.
  if (!r || QString::fromLatin1(s.toLatin1()) != s) return std::nullopt;
  return *r;
}

// True means the source gave a valid, unexpired manifest, even if nothing was stored because its
// generation is not above cached. Each outcome prints one line naming the source.
bool Bootstrap::accept(const Env& env, const QString& text, const QString& source, qint64 cached) {
  const QString prefix = QStringLiteral("bootstrap: ") + source;
  std::optional<QByteArray> payload, sig, key;
  QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  const QJsonObject o = doc.object();
  const bool readable = doc.isObject() && integer(o.value("v")) && o.value("kid").isString() &&
                        o.value("payload").isString() && o.value("sig").isString();
  // With an unreadable envelope or another key id the three values stay empty, so such input ends
  // in the same "signature rejected" line as a bad signature.
  if (readable && o.value("kid").toString() == QLatin1String(kKeyId)) {
    payload = decodeBase64(o.value("payload").toString());
    sig = decodeBase64(o.value("sig").toString());
    key = fromHex(env.publicKeyHex);
  }
  if (!payload || !sig || !key || !verifyEd25519(*key, *sig, *payload)) {
    env.print(prefix + QStringLiteral(": signature rejected"));
    return false;
  }
  auto manifest = Manifest::decode(*payload);
  if (!manifest) {
    env.print(prefix + QStringLiteral(": bad manifest"));
    return false;
  }
  // Read once, so the expiry test and the stored fetch time use the same moment. A manifest whose
  // exp equals now is already expired.
  const qint64 now = env.nowSecs();
  if (now >= manifest->exp) {
    env.print(prefix + QStringLiteral(": manifest expired"));
    return false;
  }
  // Equal generations are not rewritten. With 5 cached, 6 is stored, while 5 and 4 are reported as
  // current and leave the preferences alone.
  if (manifest->g > cached) {
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    QString stored = decoder.decode(*payload);
    env.prefs->setValue(kManifestKey, decoder.hasError() ? QString() : stored);
    env.prefs->setValue(kGenerationKey, manifest->g);
    env.prefs->setValue(kFetchedAtKey,
                        QDateTime::fromSecsSinceEpoch(now, Qt::UTC).toString(Qt::ISODate));
    env.prefs->setValue(kSourceKey, source);
    env.print(QStringLiteral("bootstrap: fetched generation %1, %2 server(s), via %3")
                  .arg(manifest->g)
                  .arg(manifest->s.size())
                  .arg(source));
  } else {
    env.print(QStringLiteral("bootstrap: generation %1 already current (%2)")
                  .arg(manifest->g)
                  .arg(source));
  }
  return true;
}

// Env is taken by value because the coroutine outlives the call that starts it, and the fetches
// hold references into this copy.
QCoro::Task<void> Bootstrap::refresh(Env env) {
  // Read once before the search; a missing or non-integral value counts as generation 0.
  const qint64 cached = integer(env.prefs->value(kGenerationKey)).value_or(0);
  const QStringList list = names(env.names, env.prefs->string(kManifestKey));
  for (const QString& name : list) {
    for (const Resolver& r : env.resolvers) {
      // A failed lookup prints nothing and leaves no note; the next resolver is simply asked.
      auto txt = co_await fetchTXT(env, name, r.endpoint);
      if (txt.ok() && accept(env, txt.value(), name + QStringLiteral(" via ") + r.label, cached))
        co_return;
    }
  }
  QString note;
  // Each failing mirror overwrites note, so the closing line names the last one tried.
  for (const QUrl& mirror : env.mirrors) {
    const QString source = mirror.toString();
    auto body = co_await fetchArtifact(env, mirror);
    if (!body.ok()) {
      note = source + QStringLiteral(": ") + body.error().description;
      continue;
    }
    QString text = body.value();
    // The marker line is 12 characters long with its newline. It is dropped for mirrors only,
    // since a TXT text goes to accept() as it is.
    if (text.startsWith(QStringLiteral("bootstrap/1\n"))) text.remove(0, 12);
    if (accept(env, text, source, cached)) co_return;
    note = source + QStringLiteral(": rejected");
  }
  env.print(QStringLiteral("bootstrap: no manifest (") + note + u')');
}

QStringList Bootstrap::cachedServers(const QString& transport) {
  return cachedServers(transport, Preferences::standard());
}

QStringList Bootstrap::cachedServers(const QString& transport, const Preferences& prefs) {
  // An entry that is no object empties the result, whereas an object without a usable address is
  // merely skipped below.
  auto s = storedList(prefs, "s", &QJsonValue::isObject);
  if (!s) return {};
  QStringList out;
  for (const QJsonValue& e : *s) {
    QJsonValue a = e.toObject().value("a"), t = e.toObject().value("t");
    if (!a.isString() || a.toString().isEmpty()) continue;
    // A "t" of another type is read as empty, so that server is offered for every transport.
    const QString tt = t.isString() ? t.toString() : QString();
    if (tt.isEmpty() || tt == transport) out.append(a.toString());
  }
  return out;
}

QStringList Bootstrap::updateBases() { return updateBases(Preferences::standard()); }

QStringList Bootstrap::updateBases(const Preferences& prefs) {
  auto u = storedList(prefs, "u", &QJsonValue::isString);
  if (!u) return {};
  QStringList out;
  for (const QJsonValue& e : *u) {
    QString b = e.toString().trimmed();
    while (b.startsWith(u'/')) b.remove(0, 1);
    while (b.endsWith(u'/')) b.chop(1);
    if (b.startsWith(QStringLiteral("https://")) && !out.contains(b)) out.append(b);
  }
  return out;
}
