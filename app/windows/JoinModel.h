// The invite window's state and its action: redeem an invite code for this device's own key
// and store what the service returns.
//
// Values that came with a link fill the fields; the link's network and coordination server
// are kept aside and stored only with a successful join, so a link alone changes nothing
// stored. A coordination server that is not https is ignored.
//
// Main thread; the join is a task on the Qt loop that nothing cancels.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <optional>

class JoinModel : public QObject {
  Q_OBJECT
 public:
  struct Link {
    QString server, token, network, coord;
  };
  // server starts as the stored API address without its scheme.
  explicit JoinModel(Link link = {}, QObject* parent = nullptr);

  QString server, token;

  bool isLoading() const { return isLoading_; }
  std::optional<QString> errorMsg() const { return errorMsg_; }
  std::optional<QString> joinedName() const { return joinedName_; }
  std::optional<QString> joinedExpiry() const { return joinedExpiry_; }
  bool canSubmit() const;
  bool editable() const { return !isLoading_ && !joinedName_; }

  // Copies the link's server and token into the fields (each time the view is shown).
  void applyInitial();
  // The Invite field's text, as typed.
  void setToken(const QString& text);
  // When the Invite field holds a whole join link (pasted, or typed out), the link counts as
  // if it had been opened: its server and code fill the fields, its network and coordination
  // server wait for the join. True when it did. The view calls it for a paste; a join does it
  // first, for a link typed out character by character.
  bool takeLink();
  // The values of a norvanetunnel://join link (the first of each name); none for other text.
  static std::optional<Link> parseLink(const QString& text);
  QCoro::Task<> attempt();

  // The link's coordination server when it may be used: https, with a host.
  static QString acceptableCoord(const QString& coord);

 signals:
  void changed();

 private:
  Link link_;
  bool isLoading_ = false;
  std::optional<QString> errorMsg_;
  std::optional<QString> joinedName_, joinedExpiry_;
};
