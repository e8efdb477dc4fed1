#include "app/core/DeviceSigning.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QMutex>
#include <cerrno>

#include "app/core/AppPaths.h"
#include "app/core/AtomicFile.h"
#include "common/devicesign.h"

namespace ds = nv::devicesign;

namespace {

// Two first signatures at once must end up with one key: creation is serialised in this
// process, and a missing file is created with link(2), which never replaces a key that another
// process (nv-client) wrote meanwhile.
QMutex& keyMutex() {
  static QMutex m;
  return m;
}

std::optional<QString> readTrimmed(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(f.readAll()).trimmed();
}

// Creates path with data and mode 0600 unless it exists. True when the file is ours or was
// already there.
bool createExclusive(const QString& path, const QByteArray& data) {
  QString tmp = path + ".new";
  QFile::remove(tmp);
  if (!writeFileAtomically(tmp, data, 0600)) return false;
  int rc = ::link(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData());
  int err = errno;
  QFile::remove(tmp);
  return rc == 0 || err == EEXIST;
}

std::optional<ds::KeyPair> currentKey() {
  auto text = DeviceSigning::currentKeyHex();
  if (!text) return std::nullopt;
  return ds::KeyFromIdentityText(text->toStdString());
}

// The key the identity file holds, without making one when there is none.
std::optional<ds::KeyPair> keyOnDisk() {
  auto path = AppPaths::identityKeyPath();
  if (!path) return std::nullopt;
  auto text = readTrimmed(*path);
  if (!text) return std::nullopt;
  return ds::KeyFromIdentityText(text->toStdString());
}

std::optional<SignedProof> toProof(const std::optional<ds::Proof>& p) {
  if (!p) return std::nullopt;
  return SignedProof{QString::fromStdString(p->pub), p->ts, QString::fromStdString(p->sig)};
}

}  // namespace

std::optional<QString> DeviceSigning::currentKeyHex() {
  auto path = AppPaths::identityKeyPath();
  if (!path) return std::nullopt;
  QMutexLocker l(&keyMutex());
  auto text = readTrimmed(*path);
  if (text && !text->isEmpty()) return text;

  auto key = ds::GenerateKey();
  if (!key) return std::nullopt;
  QByteArray hex = QByteArray::fromStdString(ds::ExportHex(*key));
  bool written =
      QFile::exists(*path) ? writeFileAtomically(*path, hex, 0600) : createExclusive(*path, hex);
  if (!written) return std::nullopt;
  QFile::setPermissions(*path, QFile::ReadOwner | QFile::WriteOwner);
  // After a lost race the key on disk is the one every caller must use.
  text = readTrimmed(*path);
  if (!text || text->isEmpty()) return std::nullopt;
  return text;
}

std::optional<QString> DeviceSigning::header(const QString& method, const QUrl& url,
                                             const std::optional<QByteArray>& body, qint64 ts) {
  auto key = currentKey();
  if (!key) return std::nullopt;
  // A URL that cannot be split into components signs its decoded path and no query.
  QByteArray target = url.isValid() ? url.toEncoded() : url.path().toUtf8();
  QByteArray b = body.value_or(QByteArray());
  auto h = ds::Header(*key, method.toStdString(), target.toStdString(),
                      std::string_view(b.constData(), b.size()), ts);
  if (!h) return std::nullopt;
  return QString::fromStdString(*h);
}

std::optional<SignedProof> DeviceSigning::enrollProof(qint64 ts) {
  auto key = currentKey();
  return key ? toProof(ds::EnrollProof(*key, ts)) : std::nullopt;
}

std::optional<SignedProof> DeviceSigning::pairProof(qint64 ts) {
  auto key = currentKey();
  return key ? toProof(ds::PairProof(*key, ts)) : std::nullopt;
}

std::optional<QString> DeviceSigning::publicKeyHexOnDisk() {
  auto key = keyOnDisk();
  if (!key) return std::nullopt;
  return QString::fromStdString(ds::PublicHex(*key));
}

std::optional<PendingSelfRevoke> DeviceSigning::selfRevokeProof() {
  auto key = keyOnDisk();
  if (!key) return std::nullopt;
  auto p = ds::RevokeProof(*key);
  if (!p) return std::nullopt;
  return PendingSelfRevoke{QString::fromStdString(p->pub), QString::fromStdString(p->sig)};
}

void DeviceSigning::wipeKey() {
  auto path = AppPaths::identityKeyPath();
  if (!path) return;
  QMutexLocker l(&keyMutex());
  QFile::remove(*path);
}
