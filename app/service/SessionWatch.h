// Whether the service still takes this application's sign-in, as its last refusal told.
//
// A service call answered 401 reports the credential it sent; the status-bar controller ends the
// stored session when that credential is still the stored one and marks the session expired, so
// the menu and every account window say the same thing: the session expired, sign in again.
// The next sign-in clears the mark and open windows load afresh.
//
// Main thread.
#pragma once

#include <QObject>
#include <QString>

class SessionWatch : public QObject {
  Q_OBJECT
 public:
  static SessionWatch& shared();

  // The service refused a call made with this bearer token ("" for a device-key session).
  void noteRefused(const QString& token) { emit refused(token); }

  bool expired() const { return expired_; }
  // The controller's: true when it ended the stored session after a refusal, false once a new
  // sign-in is stored (which emits renewed()).
  void setExpired(bool expired);

 signals:
  void refused(const QString& token);
  void expiredChanged(bool expired);
  // A sign-in replaced an expired session: open windows load again.
  void renewed();

 private:
  bool expired_ = false;
};
