// Where the application keeps its files on this platform.
//
// Stand-ins for the macOS folders: the preferences domain and the secret-store fallback live in
// the user's configuration folder, the application-support files (identity key, device id,
// hand-over files) in the user's data folder, the log in the user's state folder. Setting
// NV_APP_HOME puts all three under one folder (config/, support/, logs/), which tests use.
#pragma once

#include <QString>
#include <optional>

class AppPaths {
 public:
  // The folder of the preferences document and of the secret-store file; created on demand.
  static QString configDir();
  // ~/.local/share/NorvaneTunnel or its override, created with its parents on every call
  // (a failure to create it is ignored); none when the user has no data folder.
  static std::optional<QString> supportDir();
  // The folder that holds app.log; none when the user has no home.
  static std::optional<QString> logsDir();
  // The temporary folder used when there is no support folder.
  static QString tempDir();

  static std::optional<QString> identityKeyPath();
  static QString deviceIdPath();
};
