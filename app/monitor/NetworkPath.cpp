/*
 * Builds the strip's texts afresh on each call from whichever fields are filled in, keeping no
 * derived state.
 */
#include "app/monitor/NetworkPath.h"

#include "app/core/L.h"

QString NetworkPath::youSubtitle() const {
  if (!assignedIP.isEmpty()) return assignedIP;
  if (!socksLabel.isEmpty()) return socksLabel;
  return L("VPN");
}

QString NetworkPath::serverSubtitle() const {
  // At most one split, at the first ":" that ends a non-empty part; empty parts are dropped.
  qsizetype start = 0;
  while (start < serverAddr.size() && serverAddr[start] == QLatin1Char(':')) ++start;
  const qsizetype colon = serverAddr.indexOf(QLatin1Char(':'), start);
  // With no colon, or nothing after it as in "host:", the address stays whole.
  if (colon < 0 || colon + 1 >= serverAddr.size()) return serverAddr;
  return serverAddr.mid(start, colon - start) + QLatin1String("\n:") + serverAddr.mid(colon + 1);
}

QString NetworkPath::internetSubtitle() const {
  if (!exitIP.isEmpty()) return exitIP;
  if (gateway.isEmpty()) return L("NAT → exit");
  return L("gw %@", gateway);
}

QString NetworkPath::edgeLabel() const {
  QString s = transport.toUpper();
  if (tls) s += QLatin1String("+TLS");
  // "none" counts as unset, matched in lower case only: "ws" with tls and "none" gives "WS+TLS".
  if (!obfs.isEmpty() && obfs != QLatin1String("none")) s += QLatin1Char('+') + obfs.toUpper();
  return s;
}
