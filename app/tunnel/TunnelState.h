// The connection state the menu shows: disconnected, connecting, connected, or failed with a
// text. Two states are equal when their case and (for failed) their texts are equal.
#pragma once

#include <QMetaType>
#include <QString>

class TunnelState {
 public:
  enum class Kind { disconnected, connecting, connected, failed };

  TunnelState() = default;
  static TunnelState disconnected() { return TunnelState(Kind::disconnected, {}); }
  static TunnelState connecting() { return TunnelState(Kind::connecting, {}); }
  static TunnelState connected() { return TunnelState(Kind::connected, {}); }
  static TunnelState failed(const QString& text) { return TunnelState(Kind::failed, text); }

  Kind kind() const { return kind_; }
  QString text() const { return text_; }
  bool is(Kind k) const { return kind_ == k; }
  // "Disconnected", "Connecting…", "Connected", "Error: %@" through L().
  QString label() const;

  bool operator==(const TunnelState& o) const { return kind_ == o.kind_ && text_ == o.text_; }
  bool operator!=(const TunnelState& o) const { return !(*this == o); }

 private:
  TunnelState(Kind k, QString t) : kind_(k), text_(std::move(t)) {}
  Kind kind_ = Kind::disconnected;
  QString text_;
};

Q_DECLARE_METATYPE(TunnelState)
