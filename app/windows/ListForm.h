// The pieces the network, access and payment windows are built from besides the kit's (app/ui)
// and AccountForm's: a title bar with a refresh action, the signed-out notice, status dots, a
// sharp QR image and a small prompt dialog.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <functional>

#include "app/ui/Card.h"
#include "app/windows/AccountForm.h"

class QLineEdit;
class QVBoxLayout;

namespace ListForm {

// Symbol, title and, at the right, the busy indicator and the action (either may be null).
QWidget* titleBar(AccountForm::Symbol s, const QString& title, AccountForm::BusyIndicator* busy,
                  QPushButton* action, QWidget* parent);

// Selectable monospaced text (addresses, keys, links).
QLabel* mono(const QString& text, QWidget* parent, bool small = true);
// A long link on one read-only line, monospaced and selectable; it scrolls rather than wraps.
QLineEdit* linkField(const QString& link, QWidget* parent);
QLabel* colored(const QString& text, const QColor& c, QWidget* parent, bool small = true);
QColor green();
QColor blue();


// What a window shows in place of its content while no account is signed in, alike in every
// window: the lock symbol over text (the label "signIn") in a card and, when the host gives a
// way to the sign-in window, a "Sign In…" button ("openSignIn") that takes it.
// After the service refused the stored session, the text says that the session expired instead.
ui::Card* signedOutNotice(const QString& text, const std::function<void()>& onSignIn, QWidget* parent);

// An account window that follows the session: redraw when it expires or is renewed (the
// account it shows came or went), reload when a sign-in replaced an expired session while the
// window is open.
void followSession(QWidget* view, std::function<void()> redraw, std::function<void()> reload);

// Keeps w at least as tall as its layout needs at its current width, wrapped lines included
// (a layout's minimum size leaves them out, so a window at its minimum squeezes wrapped text).
void fitHeightToWidth(QWidget* w);


// A small filled circle.
class Dot : public QWidget {
 public:
  Dot(const QColor& c, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {7, 7}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// The QR image drawn at points by points, every module a sharp square.
QPixmap sharpPixmap(const QImage& image, int points);
QLabel* qrImage(const QImage& image, int points, QWidget* parent);

// A modal question with an optional text field, or a notice with one button, shown with open()
// so the window stays live.
class PromptDialog : public QDialog {
  Q_OBJECT
 public:
  struct Spec {
    QString title, message, placeholder, text, acceptText;
    bool withField = false, destructive = false;
    // False for a notice that is only acknowledged: acceptText is its one button.
    bool withCancel = true;
    // A field longer than this (in characters) keeps its text, says so and cannot be accepted.
    int maxLength = 0;
  };
  PromptDialog(const Spec& spec, QWidget* parent);
  QString text() const;
  QLineEdit* field() const { return field_; }
  QPushButton* acceptButton() const { return accept_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QLineEdit* field_ = nullptr;
  QPushButton* accept_;
};

}  // namespace ListForm
