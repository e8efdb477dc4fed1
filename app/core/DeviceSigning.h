// Signatures of the installation's identity key (the file "identity.key" in the support
// folder): the "Norvane-Device" request header and the enrolment, pairing and revocation
// proofs. The texts are built by common/devicesign, shared with nv-client, so both programs
// sign identically.
//
// Failures are reported only as an absent result. Safe from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

#include "app/core/PendingSelfRevoke.h"

// A proof as it goes into a request body.
struct SignedProof {
  QString pub;  // 64 lower-case hex characters
  qint64 ts = 0;
  QString sig;  // standard Base64
};

class DeviceSigning {
 public:
  static inline const QByteArray kHeaderName = QByteArrayLiteral("Norvane-Device");

  // The trimmed content of identity.key (not checked for form). A missing, unreadable or blank
  // file gets a new key (seed then public key, 128 hex characters) written atomically with
  // mode 0600. None when there is no support folder or the key cannot be written.
  static std::optional<QString> currentKeyHex();

  // "pub=<hex>; ts=<ts>; sig=<base64>" over the request as it will be sent: the URL is signed
  // in its encoded form (QUrl::toEncoded(), what goes on the wire), an absent body as no bytes.
  static std::optional<QString> header(const QString& method, const QUrl& url,
                                       const std::optional<QByteArray>& body, qint64 ts);
  static std::optional<SignedProof> enrollProof(qint64 ts);
  static std::optional<SignedProof> pairProof(qint64 ts);
  // The public half (64 lower-case hex characters) of the key on disk; never creates one.
  static std::optional<QString> publicKeyHexOnDisk();
  // Signs with the key on disk only: never creates one.
  static std::optional<PendingSelfRevoke> selfRevokeProof();
  // Deletes identity.key; the next signature creates a new identity.
  static void wipeKey();
};
