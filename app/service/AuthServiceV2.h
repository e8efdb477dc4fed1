// What the device-key calls share inside the service library: the JSON POST under /auth/v2/
// with its one retry under a new identity key, and the pieces of its requests.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "app/service/AuthService.h"

namespace authv2 {

// The computer's name as the service shows it; "Mac" when the system reports none.
QString deviceName();
// base URL of the target + path; none when that is not a URL with a host.
std::optional<QUrl> callURL(const AuthService::Target& t, const char* path);
// The six fields that identify this device to a device-key call, with the identity key's
// enrolment or pairing proof made now; none when the key cannot sign.
enum class ProofKind { enrol, pair };
std::optional<QJsonObject> deviceBody(ProofKind kind);
HttpRequest jsonPost(const QUrl& url, const QJsonObject& body, std::chrono::milliseconds timeout);

// POSTs body; when the service says the key is another account's, the key is wiped and the
// request goes once more with the fields freshProof gives for the new key (none: noDeviceKey).
// There is never a third attempt.
QCoro::Task<ServiceResult<QJsonObject>> v2Post(
    QUrl url, QJsonObject body, bool tlsSkipVerify,
    std::function<std::optional<QJsonObject>()> freshProof);

}  // namespace authv2
