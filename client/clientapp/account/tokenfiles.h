// The session token's way in (an argument or the file the application writes) and a renewed
// token's way out (a file the application reads when it sees "TOKEN_RENEWED_FILE <path>").
//
// In TUN mode the client runs as root and these files live in the user's folder, so a renewed
// token is never written through a link planted there: a link at the path is refused, the new
// content goes to a fresh 0600 file whose owner is set on its descriptor, and that file
// replaces the old entry.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace nv::clientapp {

class AuthSettings;

// The token for the token holder: the trimmed content of the file at path (read once), else
// argToken. Unreadable or empty files are logged and fall back to argToken.
std::string sessionToken(const std::string& argToken, const std::string& path);
// The same, except that when the file gives no token and argToken is empty the start cannot
// sign in at all: then the error names the file and why ("token-in: ...").
Result<std::string> readSessionToken(const std::string& argToken, const std::string& path);

// Hands a renewed token out through the renewed-token path of settings (or of the process).
// The token itself is never logged.
void publishRenewedToken(const std::string& token);
void publishRenewedToken(const std::string& token, AuthSettings& settings);

// The token's bytes as the whole file, mode 0600; refuses a symbolic link at path. As root, the
// file is given to the owner of its folder (on the open descriptor) unless that is root; that
// step's failure reads "chown <path>: <reason>".
Error writeTokenFile(const std::string& path, std::string_view token);

// As root: gives the existing file at path to its folder's owner unless that owner is root.
// A link at path is refused, not followed.
Error chownToDirOwner(const std::string& path);

}  // namespace nv::clientapp
