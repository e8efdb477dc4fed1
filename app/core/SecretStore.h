// Where the configuration's secrets live: one item per account name.
//
// A read that fails is not "no item": callers must not treat Failed as an empty secret that
// may be deleted, or a passing fault of the store would destroy the user's credentials.
#pragma once

#include <QString>
#include <memory>

struct SecretRead {
  enum class Status { Found, NotFound, Failed };
  Status status = Status::NotFound;
  QString value;  // when Found
  QString error;  // when Failed: what the store reported
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretRead read(const QString& account) = 0;
  // Stores or replaces the item; false when the store could not do it.
  virtual bool write(const QString& account, const QString& value) = 0;
  // Removes the item; a missing item counts as removed.
  virtual bool remove(const QString& account) = 0;
};

// Secrets in one JSON document of account -> value, written atomically with mode 0600. Used when
// no Secret Service answers. A document that cannot be read makes reads fail (not "no item")
// and writes refuse, so the secrets in it are never overwritten.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(QString path) : path_(std::move(path)) {}
  SecretRead read(const QString& account) override;
  bool write(const QString& account, const QString& value) override;
  bool remove(const QString& account) override;
  QString path() const { return path_; }

 private:
  QString path_;
};

// The store the application uses: the Secret Service through QtKeychain when one answers,
// else FileSecretStore in AppPaths::configDir(). NV_APP_SECRET_STORE=file or =keychain forces
// one.
std::unique_ptr<SecretStore> makeDefaultSecretStore();
