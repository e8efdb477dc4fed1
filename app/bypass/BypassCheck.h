// Why a site will not open: the running client fetches it once through the tunnel and once
// directly (its loopback /reach) and gives a verdict per site. This side picks the sites worth
// checking, runs the check, reads the verdicts and turns findings into the advice's "checked"
// list. No state.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/bootstrap/Outcome.h"
#include "app/monitor/Usage.h"

namespace BypassCheck {

constexpr int kMaxSuspects = 10;
constexpr int kTimeoutMs = 90'000;

enum class Verdict { direct, vpn, both, neither, unknown };
QString rawText(Verdict v);

struct Result {
  QString host;
  Verdict verdict = Verdict::neither;
  QString why;
  bool operator==(const Result&) const = default;
};

// The client's refusal, "not connected", "bad answer", a transport or JSON error: its text is
// shown as it stands.
struct Failed {
  QString message;
};

using Outcome = ::Outcome<QList<Result>, Failed>;

QCoro::Task<Outcome> run(QStringList hosts);
Outcome parse(const QByteArray& body);
QStringList suspects(QList<UsageSite> live, const QStringList& bypass);
QJsonArray report(const QList<Result>& results);

}  // namespace BypassCheck
