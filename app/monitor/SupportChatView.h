// The Support Chat window's content: the conversation with the service's assistant, a typing
// indicator while a reply is awaited, the error line, and the input row.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class Scheduler;
class SupportChatModel;
class TypingIndicatorView;

// The message field: grows from one to four lines; Return sends, Shift+Return breaks a line.
class ChatInput : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ChatInput(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // Height for the current text: one to four lines.
  void fitHeight();
 signals:
  void submitted();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

class SupportChatView : public QWidget {
  Q_OBJECT
 public:
  SupportChatView(SupportChatModel& model, Scheduler& scheduler, QWidget* parent = nullptr);

  ChatInput* input() const { return input_; }
  QPushButton* sendButton() const { return send_; }
  QLabel* errorLabel() const { return error_; }
  QLabel* greeting() const { return greeting_; }
  TypingIndicatorView* typing() const { return typing_; }
  // The bubbles shown, in order.
  QList<class ChatBubble*> bubbles() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  // The list's own width decides the bubbles' (it is not the view's until the list is first
  // shown: a hidden page keeps a default size).
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void sync();
  void addBubbles();
  void scrollToBottom();
  int bubbleWidth() const;

  SupportChatModel& model_;
  Scheduler& scheduler_;
  QStackedWidget* area_;
  QLabel* greeting_;
  QScrollArea* scroll_;
  QVBoxLayout* rows_;
  TypingIndicatorView* typing_;
  QWidget* typingRow_;
  QLabel* error_;
  ChatInput* input_;
  QPushButton* send_;
  int shownMessages_ = 0;
  bool wasLoading_ = false;
};
