// Hints under fields whose text the client or the service will not accept. The text is still
// stored as typed (a half-typed value must not be lost); the hint says what is wrong.
#pragma once

#include <QString>

namespace SettingsChecks {

// Empty when fine: the key is empty or 64 hex characters.
QString keyHint(const QString& keyHex);
// Empty when fine: the port is empty or a number from 1 to 65535.
QString portHint(const QString& port);
// Empty when fine: the short id is up to 16 hex characters.
QString shortIdHint(const QString& shortId);

}  // namespace SettingsChecks
