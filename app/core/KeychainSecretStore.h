// Secrets as items of the desktop's Secret Service, through QtKeychain.
//
// QtKeychain's jobs are asynchronous; the configuration saves synchronously inside an
// assignment, so each call here waits for its job in a local event loop, bounded by a timeout
// so that a Secret Service that never answers cannot hang the application.
#pragma once

#include "app/core/SecretStore.h"

class KeychainSecretStore : public SecretStore {
 public:
  // service: the name the items are filed under.
  explicit KeychainSecretStore(QString service = QStringLiteral("NorvaneTunnel"),
                               int timeoutMs = 5000);
  SecretRead read(const QString& account) override;
  bool write(const QString& account, const QString& value) override;
  bool remove(const QString& account) override;

  // True when a Secret Service answered a probe read (found or not found).
  bool answers();

 private:
  QString service_;
  int timeoutMs_;
};
