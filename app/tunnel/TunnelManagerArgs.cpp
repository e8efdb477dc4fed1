// The client's command line, its secret environment and the files handed over with it.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "app/core/AtomicFile.h"
#include "app/core/Hex.h"
#include "app/tunnel/TunnelManager.h"
#include "platform/runner.h"

namespace {
QString trimmed(const QString& s) { return s.trimmed(); }
}  // namespace

// Only builds the path and does not look whether the file exists. Without a support folder there
// is no path, and buildArgs() then leaves out the flag that would name the file.
std::optional<QString> TunnelManager::supportFile(const QString& name) const {
  if (!deps_.supportDir) return std::nullopt;
  auto dir = deps_.supportDir();
  if (!dir) return std::nullopt;
  return QDir(*dir).filePath(name);
}

// Returns the path only once the whole text is written, so a caller can take a result as proof
// that the file is there to hand over.
std::optional<QString> TunnelManager::writeHandOverFile(const QString& name, const QString& text) {
  auto path = supportFile(name);
  if (!path) return std::nullopt;
  if (!QDir().mkpath(QFileInfo(*path).absolutePath())) return std::nullopt;
  // The text is a device key or a token, hence mode 0600: only the owner may read or write it.
  if (!writeFileAtomically(*path, text.toUtf8(), 0600)) return std::nullopt;
  return path;
}

void TunnelManager::removeHandOverFiles() {
  // These names must match the ones buildArgs() writes, or credentials would outlive the sign-out.
  for (const char* name : {"token.current", "device.key"}) {
    if (auto path = supportFile(QString::fromLatin1(name))) QFile::remove(*path);
  }
}

bool TunnelManager::serverImpliesTLS(const QString& server) {
  // Port 443 only: ":443" ends the address (or a path, a query or the untrimmed text's spaces
  // follow it). ":4430" or ":44393" is another port, and "[2001:443::1]" an address.
  static const QRegularExpression port443(QStringLiteral(":443(?=$|[/?#\\s])"));
  const QString lower = server.toLower();
  return lower.startsWith("https://") || port443.match(lower).hasMatch();
}

// Building the arguments has side effects: it writes the hand-over files and, in TUN mode, runs
// ifconfig. Other users can see a process's arguments, so the key, the token and the device key
// travel in the environment or in a file whose path is passed.
TunnelManager::Launch TunnelManager::buildArgs(const TunnelConfig& cfg) {
  Launch out;
  QStringList& a = out.args;
  const QString server = trimmed(cfg.server);
  a << "-mode" << cfg.mode << "-server" << server << "-socks" << cfg.socksAddr << "-transport"
    << cfg.transport << "-obfs" << cfg.obfs;
  if (cfg.mode == "tun") a << "-tun-dev" << findFreeUTun();

  // Turns true only after the key file is written, so a failed write takes the same token path as
  // an empty key.
  bool deviceKeyPassed = false;
  if (!cfg.deviceKeyHex.isEmpty()) {
    if (auto path = writeHandOverFile("device.key", cfg.deviceKeyHex)) {
      a << "-device-key" << *path;
      deviceKeyPassed = true;
    } else {
      log(AppLog::kFailure + "could not write device key file — falling back to token auth");
    }
  }
  if (!deviceKeyPassed) {
    if (!cfg.token.isEmpty()) {
      if (auto path = writeHandOverFile("token.current", cfg.token)) {
        a << "-token-in" << *path;
      } else {
        log(AppLog::kFailure + "could not write token file — passing the token in NV_TOKEN");
        out.env.insert("NV_TOKEN", cfg.token);
      }
    }
    // Passed even when there is no token, but never beside -device-key.
    if (auto path = supportFile("identity.key")) a << "-identity-key" << *path;
  }
  if (QString url = cfg.effectiveAuthURL(); !url.isEmpty()) a << "-auth-url" << url;
  if (!cfg.networkId.isEmpty()) a << "-network-id" << cfg.networkId;
  if (QString extra = cfg.extraNetworksFlag(); !extra.isEmpty()) a << "-extra-networks" << extra;
  if (QString kind = cfg.primaryKind(); !kind.isEmpty()) a << "-network-kind" << kind;
  if (cfg.transport == "ws") a << "-ws-path" << cfg.effectiveWSPath();
  if (cfg.transport == "reality") {
    a << "-reality-public-key" << cfg.realityPublicKey << "-reality-short-id" << cfg.realityShortID
      << "-reality-server-name" << cfg.realityServerName;
    if (!cfg.realityFingerprint.isEmpty()) a << "-reality-fingerprint" << cfg.realityFingerprint;
  }
  // Tests the stored text, not the trimmed copy given to -server. With the setting off, "host:443"
  // still adds -tls, while "host:8443" does not.
  if (cfg.tlsEnabled || serverImpliesTLS(cfg.server)) a << "-tls";
  if (cfg.tlsSkipVerify) a << "-tls-skip-verify";
  if (!cfg.coordURL.isEmpty()) a << "-coord-url" << cfg.coordURL;
  if (cfg.allowManagedRoutes) a << "-allow-managed-routes";
  // takeStrandedRenewedToken() looks for this same name, so change both together.
  if (auto path = supportFile("token.new")) a << "-token-out" << *path;
  if (cfg.keyFirst || cfg.keySession) a << "-key-first";
  if (cfg.killSwitch) a << "-kill-switch";
  if (cfg.rotateConns) a << "-rotate-conns";
  if (cfg.blockTrackersEnabled()) a << "-block-trackers";
  if (QStringList domains = cfg.bypassDomainsList(); !domains.isEmpty())
    a << "-bypass-domains" << domains.join(",");
  // Port 0 lets the system pick a free port, so the real number is known only once the client is
  // listening.
  a << "-stats-addr"
    << "127.0.0.1:0";
  if (QString d = trimmed(cfg.discoveryURL); !d.isEmpty()) a << "-discovery-url" << d;
  if (QString r = cfg.effectiveReportURL(); !r.isEmpty()) a << "-report-url" << r;
  if (!deps_.appVersion.isEmpty()) a << "-app-version" << deps_.appVersion;

  out.env.insert("NV_KEY", cfg.keyHex);
  return out;
}

// Picks the lowest free name from utun50 to utun99: if ifconfig lists "lo0 utun3 utun50", the
// result is utun51. With no runner or empty output it is utun50. The name is not reserved.
QString TunnelManager::findFreeUTun() {
  QSet<QString> inUse;
  if (deps_.runner) {
    nv::platform::Command cmd;
    cmd.name = "/sbin/ifconfig";
    cmd.args = {"-l"};
    cmd.output = nv::platform::OutputMode::kStdout;
    auto res = deps_.runner->Run(cmd);
    // Output that is not UTF-8 counts as empty.
    QString text = QString::fromUtf8(QByteArray::fromStdString(res.output));
    if (text.contains(QChar::ReplacementCharacter)) text.clear();
    for (const QString& piece : text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
      if (piece.startsWith("utun")) inUse.insert(piece);
  }
  for (int n = 50; n <= 99; ++n) {
    QString name = QStringLiteral("utun%1").arg(n);
    if (!inUse.contains(name)) return name;
  }
  return QStringLiteral("utun77");
}

// Takes 128 hex digits, which are 64 bytes, hashes the last 32 with SHA-256 and keeps the first 10
// hex digits, that is 5 bytes of the digest. Any other length gives nothing.
std::optional<QString> TunnelManager::deviceAddress(const QString& identityKeyHex) {
  const QString text = identityKeyHex.trimmed();
  if (text.size() != 128) return std::nullopt;
  auto bytes = hexDecoded(text.toLower());
  if (!bytes || bytes->size() != 64) return std::nullopt;
  QByteArray digest = QCryptographicHash::hash(bytes->mid(32), QCryptographicHash::Sha256);
  return hexEncoded(digest).left(10);
}

std::optional<QString> TunnelManager::takeRenewedToken(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray raw = f.readAll();
  f.close();
  QString text = QString::fromUtf8(raw);
  // fromUtf8() puts this character in place of invalid bytes, so a damaged file is refused and
  // stays on disk.
  if (text.contains(QChar::ReplacementCharacter)) return std::nullopt;
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  // Removed only once a usable token is in hand. From here the returned text is the only copy, so
  // the caller must store it.
  QFile::remove(path);
  return text;
}

void TunnelManager::takeStrandedRenewedToken() {
  auto path = supportFile("token.new");
  if (!path) return;
  if (auto token = takeRenewedToken(*path)) {
    // Replaces the stored token, so a later buildArgs() with these settings hands over the renewed
    // one.
    storeConfig([&](TunnelConfig& c) { c.token = *token; });
    log(AppLog::kSuccess + "token renewed");
  }
}
