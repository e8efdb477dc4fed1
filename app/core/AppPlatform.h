// The system the application runs on, as the service is told it and as the windows name it.
// Read from the running kernel, so one build says the truth wherever it runs.
#pragma once

#include <QString>

namespace AppPlatform {

// "macos" on macOS, else the kernel's own name in lower case ("linux", "winnt", ...): the
// "platform" of sign-in, pairing and support-chat requests.
QString name();
// The system's name as its users know it ("macOS", "Linux"), for texts that point at it.
QString displayName();
// What this device is called when the system gives no host name.
QString fallbackDeviceName();
// Apple Pay in the web checkout: only a Mac's browser can pay with it.
bool hasAppleWallet();

}  // namespace AppPlatform
