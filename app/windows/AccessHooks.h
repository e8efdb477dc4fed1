// What the network, access and payment windows need from the rest of the application, as
// seams the application's start-up fills in (tests fill them with fakes):
// - reconnect: TunnelManager's reconnectIfRunning (restarts a connected tunnel, else nothing);
// - publishedAddress: TunnelManager's last announced 10-character device address;
// - urlOpener: the default browser (QDesktopServices when none is set).
// Main thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "app/service/AccessAPIService.h"

namespace AccessHooks {

void setReconnect(std::function<void()> f);
void reconnectIfRunning();

void setPublishedAddress(std::function<std::optional<QString>()> f);
// The published address, else the one derived from the identity key file; none when neither.
std::optional<QString> thisDeviceAddress();
// The first 10 lower-case hex characters of SHA-256 of the public key of a 128-hex key file.
std::optional<QString> deviceAddress(const QString& identityKeyHex);

void setUrlOpener(std::function<bool(const QUrl&)> f);
bool openURL(const QUrl& url);
// An opener that learns only later whether the page opened (the desktop's opener runs as a
// program of its own); when set, the form of openURL below uses it.
using AsyncUrlOpener = std::function<void(const QUrl&, std::function<void(bool opened)>)>;
void setAsyncUrlOpener(AsyncUrlOpener f);
// Opens the page and calls done (on the main thread, possibly later) with whether it opened.
void openURL(const QUrl& url, std::function<void(bool opened)> done);

// Invites withdrawn in this run (Manage Access), so a window that still shows one can say so.
void noteInviteCancelled(const QString& token);
bool inviteCancelled(const QString& token);

// The stored account as the access calls use it.
struct Account {
  QString baseURL, token;
  bool tlsSkipVerify = false;
  bool hasAccount = false;
  bool keySession = false;  // signed in with this device's own key, not a token
};
Account account();

// The share quote from the configuration answer (over HTTPS, never REALITY); none on failure.
QCoro::Task<std::optional<AccessAPIService::Quote>> fetchQuote();

}  // namespace AccessHooks
