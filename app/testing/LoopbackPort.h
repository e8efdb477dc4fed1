// A loopback port for a program a test starts that must be told its port in advance (the
// client's SOCKS listener named in the configuration).
//
// A port the kernel hands out for port 0 and the test then gives back can be handed to any other
// socket on the machine before the program binds it: under a parallel run that happens. Ports
// below the kernel's ephemeral range are never handed out that way, so one picked there at
// random and checked free can only collide with another test's random pick.
#pragma once

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

inline quint16 freeLoopbackPort() {
  // Below Linux's default ephemeral range (32768-60999) and above the well-known services.
  constexpr quint32 kLow = 20000, kHigh = 32767;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(kLow, kHigh + 1));
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, port)) return port;
  }
  QTcpServer any;  // the whole band taken: fall back to what the kernel gives
  any.listen(QHostAddress::LocalHost, 0);
  return any.serverPort();
}
