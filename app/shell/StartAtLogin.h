// Start at login as an XDG autostart entry: a .desktop file in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that runs this executable.
#pragma once

#include <QString>

namespace StartAtLogin {
QString entryPath();
// Registered, and not switched off by the desktop ("Hidden=true").
bool enabled();
// Writes or removes the entry; false with the reason in error when that fails.
bool setEnabled(bool on, const QString& program, QString* error);
}  // namespace StartAtLogin
