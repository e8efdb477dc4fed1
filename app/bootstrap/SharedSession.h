// The platform's shared HTTP session: system trust only, no pin, no skipped verification.
// Used by the requests the Parts send "on the shared session" (DNS-over-HTTPS lookups, the
// Google token exchange). Lives on the main thread, created on first use.
#pragma once

#include <QNetworkAccessManager>

QNetworkAccessManager& sharedSession();
