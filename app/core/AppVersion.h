// The application's version. The program sets one text, "<short version> <build>" (main.cpp),
// because the status menu shows both; everything sent to the service or the client carries the
// short version alone.
#pragma once

#include <QString>

namespace AppVersion {
// "1.0"; empty when the program set no version.
QString shortVersion();
// "1"; empty when the program set none.
QString build();
}  // namespace AppVersion
