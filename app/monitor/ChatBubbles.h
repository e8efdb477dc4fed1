// The support chat's message bubbles and its typing indicator.
#pragma once

#include <QPainterPath>
#include <QWidget>

#include "app/monitor/Ticker.h"

// One message: the person's at the right in the accent colour, the assistant's at the left;
// the corner nearest the sender is the less rounded one. A new message fades in while
// moving up from the bottom edge (0.35 s on the Scheduler's clock).
class ChatBubble : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kAppearMs = 350;
  ChatBubble(const QString& text, bool isUser, Scheduler& scheduler, QWidget* parent = nullptr);
  bool isUser() const { return isUser_; }
  QString text() const { return text_; }
  // Wraps the text to at most this width.
  void setMaxTextWidth(int w);
  // Fades the bubble in from now on.
  void appear();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool isUser_;
  QString text_;
  QRect textRect_;
  qint64 appearStart_ = -kAppearMs;
  Ticker ticker_;
};

// Three dots bouncing one after the other in an assistant bubble while a reply is awaited.
class TypingIndicatorView : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kBounceMs = 600;
  static constexpr qint64 kStaggerMs = 150;
  explicit TypingIndicatorView(Scheduler& scheduler, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {3 * 8 + 2 * 5 + 24, 8 + 24 + 5}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  Ticker ticker_;
  qint64 start_ = 0;
};

// The bubble outline: top corners 16, the sender's bottom corner 4.
QPainterPath chatBubbleShape(const QRectF& r, bool isUser);
void paintAssistantBubble(QPainter& p, const QPainterPath& shape, const QPalette& pal);
