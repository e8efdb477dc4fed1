/*
 * Runs the sign-in flows as coroutines and keeps the form's state, which a view reads again on
 * each changed(). A flow copies seq_, calls begin(), awaits the service, and after each
 * AuthService answer checks abandoned() before it writes a member or stores anything. Password,
 * Google and approved pairing end alike: fetchConfig(), then storeSignIn(), then succeeded(); an
 * error goes through fail(), which frees the form. The methods do not check for a flow already
 * running, so the caller must not start one while isLoading() is true.
 */
#include "app/windows/LoginModel.h"

#include <QPointer>

#include "app/service/GoogleAuthService.h"
#include "app/windows/AccountStore.h"

LoginModel::LoginModel(QObject* parent) : QObject(parent) {
  const TunnelConfig c = AccountStore::config();
  server_ = c.server;
  email_ = c.lastEmail;
}

// A QPointer to the model clears only in ~QObject, so a Google task that resumed inside this call
// would still see the model and write its members, which live until this body ends.
LoginModel::~LoginModel() {
  // The flow ends with the window that started it; nobody is left to hear how.
  blockSignals(true);
  cancelGoogle();
}

void LoginModel::cancelGoogle() {
  if (waitingForGoogle_) GoogleAuthService::cancel();
}

// While Google's answer is awaited, seq_ stays as it is, and attemptGoogle() itself frees the form
// once signIn() returns its cancelled error. Any other request is left running and its answer
// disowned.
void LoginModel::cancel() {
  if (waitingForGoogle_) {
    cancelGoogle();
    return;
  }
  if (!isLoading_) return;
  // A task begun as 0 finds seq_ at 1 when its answer comes and returns without touching the
  // model, so isLoading_ has to be cleared here. The next task copies 1 and is not affected.
  ++seq_;
  isLoading_ = false;
  emit changed();
}

bool LoginModel::canSubmit() const {
  return !isLoading_ && !server_.isEmpty() && !email_.isEmpty() && !password_.isEmpty();
}

void LoginModel::set(QString& field, const QString& v) {
  if (field == v) return;
  field = v;
  emit changed();
}

void LoginModel::begin() {
  isLoading_ = true;
  errorMsg_.reset();
  emit changed();
}

void LoginModel::fail(const QString& text) {
  isLoading_ = false;
  errorMsg_ = text;
  emit changed();
}

QCoro::Task<> LoginModel::attempt() {
  QPointer<LoginModel> self(this);
  const int seq = seq_;
  begin();
  // Local copies of e-mail and server, because storeSignIn() below also runs when the model is
  // gone by then.
  const QString email = email_.trimmed();
  AccountStore::update([&](TunnelConfig& c) { c.lastEmail = email; });
  const QString server = server_;
  const AuthService::Target t = AccountStore::target(server, true);
  std::optional<QString> code, session;
  // The first try sends neither. After a requires2FA answer the next attempt() repeats the
  // password together with the code and the session id kept from that answer.
  if (show2FA_) {
    code = totp_;
    session = pendingSessionId_;
  }
  auto login = co_await AuthService::login(t, email, password_, code, session);
  if (abandoned(self, seq)) co_return;
  if (!login.ok()) {
    if (!self) co_return;
    // A halfway stop rather than a failure: errorMsg_ stays empty, as begin() left it, and the
    // form waits for the code.
    if (login.error().is(AuthError::Kind::requires2FA)) {
      pendingSessionId_ = login.error().auth()->sessionId;
      show2FA_ = true;
      isLoading_ = false;
      emit changed();
    } else {
      fail(login.error().description());
    }
    co_return;
  }
  auto cfg = co_await AuthService::fetchConfig(t, login->token);
  if (abandoned(self, seq)) co_return;
  if (!cfg.ok()) {
    if (self) fail(cfg.error().description());
    co_return;
  }
  AccountStore::storeSignIn({login->token, login->keyFirst, email, server}, cfg.value());
  if (!self) co_return;
  isLoading_ = false;
  emit changed();
  emit succeeded();
}

QCoro::Task<> LoginModel::attemptGoogle() {
  QPointer<LoginModel> self(this);
  // Set first, so that Cancel is never off while the form is: the focus of a view whose every
  // control is off is lost, and Escape with it.
  waitingForGoogle_ = true;
  const int seq = seq_;
  begin();
  auto idToken = co_await GoogleAuthService::signIn();
  // Cleared whatever the outcome and before the next request, so that from here on cancel() works
  // through seq_.
  if (self) waitingForGoogle_ = false;
  if (!idToken.ok()) {
    if (!self) co_return;
    if (idToken.error().is(GoogleAuthError::Kind::cancelled)) {
      isLoading_ = false;
      emit changed();
    } else {
      fail(idToken.error().description());
    }
    co_return;
  }
  const QString server = server_;
  const AuthService::Target t = AccountStore::target(server, true);
  auto login = co_await AuthService::google(idToken.value(), t);
  if (abandoned(self, seq)) co_return;
  if (!login.ok()) {
    if (self) fail(login.error().description());
    co_return;
  }
  auto cfg = co_await AuthService::fetchConfig(t, login->token);
  if (abandoned(self, seq)) co_return;
  if (!cfg.ok()) {
    if (self) fail(cfg.error().description());
    co_return;
  }
  AccountStore::storeSignIn({login->token, login->keyFirst, std::nullopt, server}, cfg.value());
  if (!self) co_return;
  isLoading_ = false;
  emit changed();
  emit succeeded();
}

QCoro::Task<> LoginModel::startPairing() {
  QPointer<LoginModel> self(this);
  const int seq = seq_;
  begin();
  auto started = co_await AuthService::pairStart(AccountStore::target(server_, false));
  // A pairing start is only of use to a live model, so here a lost model ends the task as well.
  if (!self || abandoned(self, seq)) co_return;
  if (!started.ok()) {
    fail(started.error().description());
    co_return;
  }
  isLoading_ = false;
  pairing_ = started.value();
  emit changed();
}

void LoginModel::dismissPairing() {
  if (!pairing_) return;
  pairing_.reset();
  emit changed();
}

QCoro::Task<> LoginModel::pairingApproved() {
  // Reset and announced before the fetch, so that the view closes its sheet first.
  pairing_.reset();
  emit changed();
  co_await completePairing();
}

QCoro::Task<> LoginModel::completePairing() {
  QPointer<LoginModel> self(this);
  const int seq = seq_;
  begin();
  const QString server = server_;
  // Authorised by the signed device header alone, now that the key belongs to the account.
  auto cfg = co_await AuthService::fetchConfig(AccountStore::target(server, false), QString());
  if (abandoned(self, seq)) co_return;
  if (!cfg.ok()) {
    if (self) fail(cfg.error().description());
    co_return;
  }
  // Pairing yields neither a token nor an e-mail: the token is stored empty, with keyFirst set.
  AccountStore::storeSignIn({QString(), true, std::nullopt, server}, cfg.value());
  if (!self) co_return;
  isLoading_ = false;
  emit changed();
  emit succeeded();
}
