#include "app/core/KeychainSecretStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace {

// Runs job to completion (or the timeout) and returns its error. onDone sees the finished job
// before it is deleted; a job that timed out deletes itself whenever it ends.
QKeychain::Error runJob(QKeychain::Job* job, int timeoutMs, QString* errorText,
                        const std::function<void(QKeychain::Job*)>& onDone = {}) {
  job->setAutoDelete(false);
  QEventLoop loop;
  bool done = false;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
    done = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job->start();
  if (!done) loop.exec();
  QKeychain::Error err = done ? job->error() : QKeychain::OtherError;
  if (errorText)
    *errorText = done ? job->errorString() : QStringLiteral("secret service timed out");
  // A job still running is finished by QtKeychain later; let it delete itself then.
  if (done) {
    if (onDone) onDone(job);
    delete job;
  } else {
    job->setAutoDelete(true);
  }
  return err;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(QString service, int timeoutMs)
    : service_(std::move(service)), timeoutMs_(timeoutMs) {}

SecretRead KeychainSecretStore::read(const QString& account) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setKey(account);
  QString text;
  QString value;
  auto take = [&value](QKeychain::Job* j) {
    value = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
  };
  switch (runJob(job, timeoutMs_, &text, take)) {
    case QKeychain::NoError:
      return {SecretRead::Status::Found, value, {}};
    case QKeychain::EntryNotFound:
      return {SecretRead::Status::NotFound, {}, {}};
    default:
      return {SecretRead::Status::Failed, {}, text};
  }
}

bool KeychainSecretStore::write(const QString& account, const QString& value) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setKey(account);
  job->setTextData(value);
  return runJob(job, timeoutMs_, nullptr) == QKeychain::NoError;
}

bool KeychainSecretStore::remove(const QString& account) {
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setKey(account);
  QKeychain::Error err = runJob(job, timeoutMs_, nullptr);
  return err == QKeychain::NoError || err == QKeychain::EntryNotFound;
}

bool KeychainSecretStore::answers() {
  SecretRead r = read(QStringLiteral("probe"));
  return r.status != SecretRead::Status::Failed;
}
