/*
 * Creates an account on the service and, when the answer carries a token, fetches the
 * configuration and stores the sign-in. The form writes the public fields directly, without a
 * signal; changed() reports what the model itself alters, and succeeded() comes last, after
 * everything is stored. The steps after a wait may run when the model is already gone, so they
 * touch it only behind a check.
 */
#include "app/windows/RegisterModel.h"

#include <QPointer>

#include "app/core/L.h"
#include "app/service/AuthService.h"
#include "app/windows/AccountStore.h"

RegisterModel::RegisterModel(QObject* parent) : QObject(parent) {
  const TunnelConfig c = AccountStore::config();
  server = c.server;
  email = c.lastEmail;
}

// Differing passwords do not block the button; attempt() reports them when pressed.
bool RegisterModel::canSubmit() const {
  return !isLoading_ && !server.isEmpty() && !email.isEmpty() &&
         password.size() >= kMinPasswordLength;
}

// An empty password gives no hint, so an untouched form shows no complaint: "abc" gets one,
// "abcdef" does not.
std::optional<QString> RegisterModel::passwordHint() const {
  if (password.isEmpty() || password.size() >= kMinPasswordLength) return std::nullopt;
  return L("The password needs at least %@ characters.", QString::number(kMinPasswordLength));
}

namespace {
// The service's own words for a refused registration, said in the user's language.
QString refusal(const QString& serviceText) {
  // Matched on a trimmed, lower-case copy; a text that fits neither phrase is returned unchanged.
  const QString t = serviceText.trimmed().toLower();
  if (t.contains(QLatin1String("already registered")))
    return L("This e-mail already has an account. Sign in instead.");
  if (t.contains(QLatin1String("at least 6 characters")))
    return L("Enter an e-mail and a password of at least 6 characters.");
  return serviceText;
}
}  // namespace

void RegisterModel::dismissApproval() {
  approvalMessage_.reset();
  emit changed();
}

QCoro::Task<> RegisterModel::attempt() {
  if (password != confirmPassword) {
    errorMsg_ = L("Passwords don't match");
    emit changed();
    co_return;
  }
  // Nothing cancels this task, so closing the window can delete the model during a wait. Members
  // are read into locals before it, and self is tested before any member is used after it.
  QPointer<RegisterModel> self(this);
  isLoading_ = true;
  errorMsg_.reset();
  emit changed();
  const QString mail = email.trimmed();
  const QString typedServer = server;
  const AuthService::Target t = AccountStore::target(typedServer, true);
  auto reg = co_await AuthService::registerAccount(t, mail, password, firstName, lastName);
  if (!reg.ok()) {
    if (self) {
      isLoading_ = false;
      errorMsg_ = refusal(reg.error().description());
      emit changed();
    }
    co_return;
  }
  if (!reg->token) {
    // Stored before the check on self, so the address is kept even if the window was closed
    // meanwhile.
    AccountStore::update([&](TunnelConfig& c) { c.lastEmail = mail; });
    if (!self) co_return;
    isLoading_ = false;
    approvalMessage_ = reg->message.value_or(
        L("Your account was created. Access is pending administrator approval."));
    emit changed();
    co_return;
  }
  auto cfg = co_await AuthService::fetchConfig(t, *reg->token);
  if (!cfg.ok()) {
    if (self) {
      isLoading_ = false;
      errorMsg_ = cfg.error().description();
      emit changed();
    }
    co_return;
  }
  // Reached only with both token and configuration in hand: a failed fetch leaves no half-stored
  // sign-in.
  AccountStore::storeSignIn({*reg->token, reg->keyFirst, mail, typedServer, false}, cfg.value());
  if (!self) co_return;
  isLoading_ = false;
  emit changed();
  emit succeeded();
}
