#include "app/tunnel/TunnelState.h"

#include "app/core/L.h"

QString TunnelState::label() const {
  switch (kind_) {
    case Kind::disconnected:
      return L("Disconnected");
    case Kind::connecting:
      return L("Connecting…");
    case Kind::connected:
      return L("Connected");
    case Kind::failed:
      return L("Error: %@", text_);
  }
  return {};
}
