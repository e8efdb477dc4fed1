// The application folder ("bundle") and its Contents/Info.plist: where the running
// application is installed, its identifier and its build number.
#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

namespace AppBundle {

// The folder of the running application: the folder two levels above the executable when it
// sits in <bundle>/Contents/MacOS; empty when the application is not installed that way.
QString mainBundlePath();

// The XML property list at <bundle>/Contents/Info.plist as a dictionary with text keys
// (string, integer, real, true/false, array, dict); none when missing or unreadable.
std::optional<QVariantMap> infoPlist(const QString& bundle);
std::optional<QVariantMap> parsePlist(const QByteArray& xml);

// A build number: a text of an optional sign and decimal digits; 0 for anything else.
qint64 buildNumber(const QVariant& value);

// "CFBundleVersion" and "CFBundleIdentifier" of the running application (0 and empty when
// there is none).
qint64 ownBuild();
QString ownIdentifier();

}  // namespace AppBundle
