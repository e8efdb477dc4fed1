// The "Pay" window's state: buy a pack of VPN time or add money to the wallet through the
// service's web checkout. The checkout page opens in the browser; the window then asks the
// service every pause (2 s) whether the checkout is paid and credited. The pending checkout
// (reference, page, the key of the choices it was made for) is kept in the preferences, so a
// payment begun earlier is picked up again.
//
// Main thread. Several watches may be alive; only the one whose generation equals pollGen acts,
// and each compares after every suspension. handleOpenURL is the entry point for the
// "norvanetunnel://pay" return link.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QUrl>
#include <chrono>
#include <optional>

#include "app/core/AppPlatform.h"
#include "app/service/AccessAPIService.h"

class Preferences;

class PayModel : public QObject {
  Q_OBJECT
 public:
  static constexpr char kRefKey[] = "pending_pay_ref";
  static constexpr char kUrlKey[] = "pending_pay_url";
  static constexpr char kKeyKey[] = "pending_pay_key";

  explicit PayModel(QObject* parent = nullptr, Preferences* prefs = nullptr);

  bool buyTime = true;
  QString selectedSku = QStringLiteral("week");
  qint64 selectedTopup = 1000;
  // Apple Pay where this system can pay with it, else a card.
  QString selectedMethod = AppPlatform::hasAppleWallet() ? QStringLiteral("wallet") : QStringLiteral("card");
  QString selectedBank;

  const AccessAPIService::Quote& quote() const { return quote_; }
  bool quoteLoaded() const { return quoteLoaded_; }
  const AccessAPIService::PayCatalog& catalog() const { return catalog_; }
  bool isLoading() const { return isLoading_; }
  std::optional<QString> errorMsg() const { return errorMsg_; }
  // Set when the last watch ended with the payment credited; cleared when the next one starts.
  bool paidNotice() const { return paidNotice_; }
  // The thank-you belongs to the payment that was made, not to the next choice.
  void dismissPaidNotice();
  int pollGen() const { return pollGen_; }

  // The browser did not open the stored checkout page: the window offers its link to copy and
  // to open again. The watch goes on meanwhile (the page may be paid from anywhere).
  bool browserFailed() const { return browserFailed_ && !pendingPayUrl().isEmpty(); }
  void openAgain();

  QString pendingPayRef() const;
  QString pendingPayUrl() const;
  QString pendingPayKey() const;

  bool hasAccount() const;
  bool canPay() const { return !isLoading_ && hasAccount() && quote_.walletReady; }
  QString money(qint64 minor) const;
  QString untilLabel() const;
  QString skuLabel(const AccessAPIService::ShareSKU& sku) const;
  QString payLabel() const;
  static QString methodTitle(const AccessAPIService::PayMethod& m);
  bool isSelected(const AccessAPIService::PayMethod& m) const;
  void choose(const AccessAPIService::PayMethod& m);
  QString currentCheckoutKey() const;
  bool pendingMatches() const;

  // What the view runs each time it is shown: quote, methods, then a short watch (10 tries)
  // of a stored checkout.
  QCoro::Task<> onShow();
  QCoro::Task<> refreshQuote();
  QCoro::Task<> refreshMethods();
  QCoro::Task<> pay();
  void startOver();
  // A "norvanetunnel://pay..." link: watches the stored checkout (90 tries). Returns whether
  // the link was taken (host "pay" and a checkout is stored).
  bool handleOpenURL(const QUrl& url);
  QCoro::Task<> poll(std::optional<QString> ref, bool openBrowser, std::optional<int> gen,
                     int attempts);
  // The window closed: ends the on-show task and its watch. A watch started by pay or by the
  // return link goes on.
  void cancelWatches();

  // The pause between status requests (2 s; tests shorten it).
  static void setPollPause(std::chrono::milliseconds pause);

 signals:
  void changed();

 private:
  void setPending(const QString& ref, const QString& url, const QString& key);
  void fail(const QString& text);
  void openPage(const QUrl& page);

  Preferences* prefs_;
  AccessAPIService::Quote quote_;
  bool quoteLoaded_ = false;
  AccessAPIService::PayCatalog catalog_;
  bool isLoading_ = false;
  std::optional<QString> errorMsg_;
  bool paidNotice_ = false;
  bool browserFailed_ = false;
  int pollGen_ = 0;
  // The showing the on-show task belongs to, and the generation of its watch.
  int showSeq_ = 0;
  bool shown_ = false;
  int showGen_ = -1;
};
