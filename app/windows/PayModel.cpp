/*
 * Carries a checkout from the user's choices to a credited payment. pay() either resumes the
 * stored checkout, when it was made for the same choices, or lets poll() create one, store it and
 * open its page; poll() then asks for the status until it fails, is credited or runs out of tries.
 * A new watch raises pollGen_, and an older one finds the mismatch after its next suspension and
 * leaves the state alone. The coroutines hold a QPointer because the model may be destroyed while
 * they are suspended.
 */
#include "app/windows/PayModel.h"

#include <qcoro/qcorotimer.h>

#include <QLocale>
#include <QPointer>
#include <QTimer>

#include "app/core/L.h"
#include "app/core/Preferences.h"
#include "app/service/AccessFormat.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccountStore.h"

namespace A = AccessAPIService;

namespace {

// Returns a reference to the one static value, so setPollPause() can assign through it.
std::chrono::milliseconds& pollPause() {
  static std::chrono::milliseconds p = std::chrono::seconds(2);
  return p;
}

// Only a web page may be opened for a checkout: anything but https with a host is refused.
bool usableCheckoutPage(const QUrl& u) {
  return u.isValid() && u.scheme() == QLatin1String("https") && !u.host().isEmpty();
}

}  // namespace

void PayModel::setPollPause(std::chrono::milliseconds p) { pollPause() = p; }

PayModel::PayModel(QObject* parent, Preferences* prefs)
    : QObject(parent), prefs_(prefs ? prefs : &Preferences::standard()) {}

QString PayModel::pendingPayRef() const { return prefs_->string(kRefKey).value_or(QString()); }
QString PayModel::pendingPayUrl() const { return prefs_->string(kUrlKey).value_or(QString()); }
QString PayModel::pendingPayKey() const { return prefs_->string(kKeyKey).value_or(QString()); }

void PayModel::setPending(const QString& ref, const QString& url, const QString& key) {
  // The failure belongs to one page, so a different address clears it; the comparison has to come
  // before the stored address is overwritten. Three empty strings are how callers forget a
  // checkout.
  if (url != pendingPayUrl()) browserFailed_ = false;
  prefs_->setValue(kRefKey, ref);
  prefs_->setValue(kUrlKey, url);
  prefs_->setValue(kKeyKey, key);
  emit changed();  // the view shows "Start over" only while a checkout is stored
}

void PayModel::openPage(const QUrl& page) {
  browserFailed_ = false;
  QPointer<PayModel> self(this);
  const QString url = page.toString();
  // The opener may answer later: a failure counts only while that page is still the one stored.
  AccessHooks::openURL(page, [self, url](bool opened) {
    if (!self || opened || self->pendingPayUrl() != url) return;
    self->browserFailed_ = true;
    emit self->changed();
  });
}

void PayModel::openAgain() {
  const QUrl page(pendingPayUrl());
  if (!usableCheckoutPage(page)) return;
  // openPage() clears the failure without a signal, so changed() follows here to let the view take
  // the link away.
  openPage(page);
  emit changed();
}

void PayModel::dismissPaidNotice() {
  if (!paidNotice_) return;
  paidNotice_ = false;
  emit changed();
}

bool PayModel::hasAccount() const { return AccessHooks::account().hasAccount; }

QString PayModel::money(qint64 minor) const { return AccessFormat::money(minor, quote_.currency); }

QString PayModel::untilLabel() const {
  // Said as what was bought, so a purchase reads as more time and never as a new limit.
  if (quote_.validUntil.isEmpty()) return L("You have not bought VPN time yet.");
  return L("VPN time paid until %@", A::Quote::formatUntil(quote_.validUntil));
}

QString PayModel::skuLabel(const A::ShareSKU& s) const {
  return s.title() + QStringLiteral(" — ") + money(s.priceMinor);
}

QString PayModel::payLabel() const {
  return L("Pay %@", money(buyTime ? quote_.sku(selectedSku).priceMinor : selectedTopup));
}

QString PayModel::methodTitle(const A::PayMethod& m) {
  if (m.kind == QLatin1String("wallet")) return L("Apple Pay");
  if (m.kind == QLatin1String("card")) return L("Card number");
  return m.title;
}

bool PayModel::isSelected(const A::PayMethod& m) const {
  // Bank methods share one kind and are told apart by their code. The other kinds count as chosen
  // only while no bank code is set, so a bank and a card are not both marked.
  if (m.kind == QLatin1String("bank")) return m.bankCode == selectedBank;
  return m.kind == selectedMethod && selectedBank.isEmpty();
}

void PayModel::choose(const A::PayMethod& m) {
  selectedMethod = m.kind;
  selectedBank = m.bankCode;
  emit changed();
}

// Sums up the choices a checkout depends on, with the field that does not apply held fixed. The
// "week" pack paid by card gives "time|week|0|card|", and adding 1000 by wallet gives
// "wallet||1000|wallet|". A bank code counts only when the method is "bank".
QString PayModel::currentCheckoutKey() const {
  const QString method = selectedMethod.trimmed().toLower();
  const QString bank = method == QLatin1String("bank") ? selectedBank.trimmed() : QString();
  const QStringList f =
      buyTime ? QStringList{"time", selectedSku, "0", method, bank}
              : QStringList{"wallet", "", QString::number(selectedTopup), method, bank};
  return f.join(QLatin1Char('|'));
}

bool PayModel::pendingMatches() const {
  return !pendingPayRef().isEmpty() && pendingPayKey() == currentCheckoutKey();
}

QCoro::Task<> PayModel::refreshQuote() {
  QPointer<PayModel> self(this);
  if (!hasAccount()) co_return;
  std::optional<A::Quote> q = co_await AccessHooks::fetchQuote();
  // A failed fetch ends here without a signal, and the earlier quote stays in use.
  if (!self || !q) co_return;
  quote_ = *q;
  quoteLoaded_ = true;
  const QList<A::ShareSKU> packs = quote_.packs();
  if (std::none_of(packs.begin(), packs.end(),
                   [&](const A::ShareSKU& s) { return s.id == selectedSku; }))
    selectedSku = packs.first().id;
  emit changed();
}

QCoro::Task<> PayModel::refreshMethods() {
  QPointer<PayModel> self(this);
  if (!hasAccount()) co_return;
  const AccessHooks::Account a = AccessHooks::account();
  const QString region = QLocale::territoryToCode(QLocale::system().territory());
  // Worked out before the co_await: g++ 12 destroys a temporary of a conditional expression
  // inside a co_await's arguments twice, which freed this text twice and corrupted the heap
  // (the Pay window crashed the program where the system names a country).
  const std::optional<QString> regionCode =
      region.isEmpty() ? std::nullopt : std::optional<QString>(region);
  const QString country = A::payCountry(regionCode);
  auto r = co_await A::listPayMethods(a.baseURL, a.token, country, a.tlsSkipVerify);
  if (!self) co_return;
  if (r.ok()) {
    catalog_ = r.value();
    // A method this system's browser cannot pay with is never offered.
    if (!AppPlatform::hasAppleWallet())
      catalog_.methods.removeIf([](const A::PayMethod& m) { return m.kind == QLatin1String("wallet"); });
    // Runs after the filter, so the selection cannot rest on a method that was just removed: with
    // "wallet" selected and filtered out, the first remaining method is taken.
    const auto& ms = catalog_.methods;
    if (!ms.isEmpty() &&
        std::none_of(ms.begin(), ms.end(), [&](const A::PayMethod& m) { return isSelected(m); })) {
      selectedMethod = ms.first().kind;
      selectedBank = ms.first().bankCode;
    }
  } else {
    // Without an answer from the service a card, and Apple Pay where it works, can still be
    // chosen. Only the methods are replaced; top-up amounts from an earlier answer stay.
    catalog_.methods = {{"card", "card", "Card number", {}}};
    if (AppPlatform::hasAppleWallet()) catalog_.methods.prepend({"wallet", "wallet", "Apple Pay", {}});
  }
  emit changed();
}

QCoro::Task<> PayModel::onShow() {
  QPointer<PayModel> self(this);
  const int seq = ++showSeq_;
  shown_ = true;
  // Asked after each suspension: it turns false when the model is gone, the window was closed, or
  // a later showing has started its own run. self is tested first because the other two are
  // members.
  auto current = [&] { return self && shown_ && showSeq_ == seq; };
  co_await refreshQuote();
  if (!current()) co_return;
  co_await refreshMethods();
  if (!current() || pendingPayRef().isEmpty()) co_return;
  // Remembered so that cancelWatches() can tell this watch from one begun by pay() or a return
  // link.
  showGen_ = ++pollGen_;
  co_await poll(pendingPayRef(), false, showGen_, 10);
}

QCoro::Task<> PayModel::pay() {
  // Raised first, so an older watch can no longer change the stored checkout. With the 2 s pause,
  // the 90 tries below last at least 180 s.
  const int gen = ++pollGen_;
  if (pendingMatches()) {
    const QUrl page(pendingPayUrl());
    if (usableCheckoutPage(page)) openPage(page);
    co_await poll(pendingPayRef(), false, gen, 90);
    co_return;
  }
  // The old checkout is dropped before a new one is requested, so if that request fails nothing
  // made for other choices remains stored.
  setPending({}, {}, {});
  co_await poll(std::nullopt, true, gen, 90);
}

void PayModel::startOver() {
  // The watch that loses its generation leaves without resetting isLoading_, so the flags are
  // cleared here.
  ++pollGen_;
  setPending({}, {}, {});
  isLoading_ = false;
  errorMsg_.reset();
  paidNotice_ = false;
  emit changed();
}

void PayModel::cancelWatches() {
  shown_ = false;
  // Equal only while the on-show watch is the newest. If that watch was 4 and pay() has since made
  // it 5, the payment's watch is left running. showGen_ begins at -1, which pollGen_ does not
  // reach by counting up from 0.
  if (pollGen_ != showGen_) return;
  ++pollGen_;
  isLoading_ = false;
  emit changed();
}

bool PayModel::handleOpenURL(const QUrl& url) {
  if (url.host() != QLatin1String("pay") || pendingPayRef().isEmpty()) return false;
  // The task is not awaited: a QCoro coroutine starts at once and keeps running after its Task is
  // dropped. Passing no generation makes poll() take a new one, which ends any watch before it.
  poll(pendingPayRef(), false, std::nullopt, 90);
  return true;
}

void PayModel::fail(const QString& text) {
  errorMsg_ = text;
  isLoading_ = false;
  emit changed();
}

QCoro::Task<> PayModel::poll(std::optional<QString> ref, bool openBrowser, std::optional<int> gen,
                             int attempts) {
  QPointer<PayModel> self(this);
  // A caller that passes a generation has already raised pollGen_; otherwise it is raised here.
  const int mine = gen ? *gen : ++pollGen_;
  isLoading_ = true;
  errorMsg_.reset();
  paidNotice_ = false;
  emit changed();
  QString watch = ref.value_or(pendingPayRef());
  if (!openBrowser && watch.isEmpty()) {
    isLoading_ = false;
    emit changed();
    co_return;
  }
  auto failed = [&](const AccessError& e) {
    if (pollGen_ != mine) return;
    // A refused session or an unknown checkout cannot be followed further, so it is forgotten.
    // After other errors it stays stored and can be picked up again.
    if (e.is(AccessError::Kind::unauthorized) || e.is(AccessError::Kind::notFound))
      setPending({}, {}, {});
    fail(describeFailure(AccessCall::checkout, e));
  };
  if (openBrowser) {
    QJsonObject body{{"intent", buyTime ? "time" : "wallet"}, {"returnUrl", "norvanetunnel://pay"}};
    if (buyTime && !selectedSku.isEmpty()) body.insert("sku", selectedSku);
    if (!buyTime) body.insert("amountMinor", selectedTopup);
    if (!selectedMethod.isEmpty()) body.insert("method", selectedMethod);
    if (!selectedBank.isEmpty()) body.insert("bankCode", selectedBank);
    // Taken before the request suspends: the user may change the choices meanwhile, and the stored
    // key has to describe what was ordered.
    const QString key = currentCheckoutKey();
    const AccessHooks::Account a = AccessHooks::account();
    auto r =
        co_await A::request(a.baseURL, "/access/checkout", "POST", a.token, body, a.tlsSkipVerify);
    if (!self || pollGen_ != mine) co_return;
    if (!r.ok()) co_return failed(r.error());
    const A::CheckoutSession s = A::parseCheckout(r.value());
    // StrictMode makes a malformed address invalid instead of repairing it, so it fails the check
    // below before anything is stored or opened.
    const QUrl page(s.checkoutUrl, QUrl::StrictMode);
    if (!usableCheckoutPage(page)) co_return failed(AccessError::of(AccessError::Kind::invalidURL));
    // Stored before the page is opened, because openPage() counts a failure only against the
    // stored address.
    setPending(s.merchantRef, s.checkoutUrl, key);
    openPage(page);
    watch = s.merchantRef;
  }
  for (int i = 0; i < attempts; ++i) {
    // The pause comes before each request, the first included.
    QTimer t;
    t.setSingleShot(true);
    t.start(pollPause());
    co_await t;
    if (!self || pollGen_ != mine) co_return;
    // Read anew on each try, so a token renewed during the watch is used.
    const AccessHooks::Account a = AccessHooks::account();
    auto r = co_await A::request(a.baseURL, "/access/checkout/" + A::pathSegment(watch), "GET",
                                 a.token, std::nullopt, a.tlsSkipVerify);
    if (!self || pollGen_ != mine) co_return;
    if (!r.ok()) co_return failed(r.error());
    const A::CheckoutSession s = A::parseCheckout(r.value());
    if (s.failed) {
      setPending({}, {}, {});
      co_return fail(L("Payment was not completed"));
    }
    // Paid alone does not end the watch: until the service has also applied the payment, the loop
    // goes on to its next try.
    if (s.paid && s.applied) {
      setPending({}, {}, {});
      isLoading_ = false;
      paidNotice_ = true;
      emit changed();
      co_await refreshQuote();
      co_return;
    }
  }
  // Running out of tries leaves the checkout stored, so the next showing or pay() can resume it.
  fail(L("Payment is still processing — reopen Pay in a minute to check."));
}
