// The installation's device id: 32 lower-case hex characters kept in the file "device-id".
#pragma once

#include <QString>

class DeviceID {
 public:
  // The trimmed content of the file when it is readable and not empty; otherwise a new id from
  // a random UUID, written atomically (a failed write is ignored, so a later call may differ).
  static QString loadOrCreate();
};
