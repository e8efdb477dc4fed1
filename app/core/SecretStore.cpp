/*
 * Keeps secrets in one JSON file and chooses between that file and the keychain. Each operation
 * loads the document afresh, and a change writes it back whole, so nothing is cached between
 * calls. A failed load ends the operation before anything is written.
 */
#include "app/core/SecretStore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <optional>

#include "app/core/AppPaths.h"
#include "app/core/AtomicFile.h"
#include "app/core/KeychainSecretStore.h"

namespace {

// The document's items; none when the file exists but cannot be read as an object.
std::optional<QJsonObject> load(const QString& path, QString* error) {
  QFile f(path);
  // No file yet means no items, which lets the first write create it.
  if (!f.exists()) return QJsonObject();
  if (!f.open(QIODevice::ReadOnly)) {
    *error = f.errorString();
    return std::nullopt;
  }
  QJsonParseError perr{};
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
  // An empty file ends here too, as it is not valid JSON.
  if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
    *error = QStringLiteral("unreadable secret file %1").arg(path);
    return std::nullopt;
  }
  return doc.object();
}

bool store(const QString& path, const QJsonObject& items) {
  return writeFileAtomically(path, QJsonDocument(items).toJson(QJsonDocument::Compact), 0600);
}

}  // namespace

SecretRead FileSecretStore::read(const QString& account) {
  QString error;
  auto items = load(path_, &error);
  if (!items) return {SecretRead::Status::Failed, {}, error};
  QJsonValue v = items->value(account);
  // A value that is not text counts as missing.
  if (!v.isString()) return {SecretRead::Status::NotFound, {}, {}};
  return {SecretRead::Status::Found, v.toString(), {}};
}

bool FileSecretStore::write(const QString& account, const QString& value) {
  QString error;
  auto items = load(path_, &error);
  if (!items) return false;
  items->insert(account, value);
  return store(path_, *items);
}

bool FileSecretStore::remove(const QString& account) {
  QString error;
  auto items = load(path_, &error);
  if (!items) return false;
  // With nothing to remove, the file is left untouched.
  if (!items->contains(account)) return true;
  items->remove(account);
  return store(path_, *items);
}

std::unique_ptr<SecretStore> makeDefaultSecretStore() {
  QByteArray choice = qgetenv("NV_APP_SECRET_STORE");
  if (choice != "file") {
    auto keychain = std::make_unique<KeychainSecretStore>();
    // A forced keychain is returned without asking whether it answers; an unset or unknown choice
    // depends on that answer.
    if (choice == "keychain" || keychain->answers()) return keychain;
  }
  return std::make_unique<FileSecretStore>(QDir(AppPaths::configDir()).filePath("secrets.json"));
}
