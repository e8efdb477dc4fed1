// The texts of the network path strip: what each of the three hops (you, server, internet)
// shows, and the line that names how the tunnel is carried.
#pragma once

#include <QString>

struct NetworkPath {
  QString assignedIP;
  QString gateway;
  QString exitIP;
  QString serverAddr;
  QString transport;
  bool tls = false;
  QString obfs;
  QString socksLabel;

  QString youSubtitle() const;
  QString serverSubtitle() const;
  QString internetSubtitle() const;
  QString edgeLabel() const;  // not translated
};
