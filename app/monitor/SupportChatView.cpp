/*
 * Draws a SupportChatModel and feeds it the person's input. Typing goes to setDraft(), Return and
 * the Send button go to send(), and the model's changed() signal runs sync(), which brings the
 * widgets in line with the model. The view remembers how many messages already have a bubble and
 * only appends new ones, so it relies on the model's list only growing. ChatInput is the text
 * field, which fits its own height to its text.
 */
#include "app/monitor/SupportChatView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/monitor/ChatBubbles.h"
#include "app/monitor/MonitorIcons.h"
#include "app/monitor/SupportChatModel.h"
#include "app/ui/Form.h"
#include "app/ui/Text.h"

ChatInput::ChatInput(QWidget* parent) : QPlainTextEdit(parent) {
  // Tab moves the focus on instead of entering a tab character.
  setTabChangesFocus(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QPlainTextEdit::textChanged, this, &ChatInput::fitHeight);
  fitHeight();
}

// Reports the height fitHeight() last set, in place of the base class's own hint.
QSize ChatInput::sizeHint() const { return {200, height()}; }

void ChatInput::fitHeight() {
  // A plain text edit's document measures its height in lines, not pixels, wrapped lines included.
  // With a line spacing of 16, a margin of 4 and a frame of 1, three lines give 3 * 16 + 8 + 2 =
  // 58 pixels.
  const int lines = std::clamp(static_cast<int>(document()->size().height()), 1, 4);
  const int h = lines * fontMetrics().lineSpacing() +
                2 * static_cast<int>(document()->documentMargin()) + 2 * frameWidth();
  setVerticalScrollBarPolicy(document()->size().height() > 4 ? Qt::ScrollBarAsNeeded
                                                             : Qt::ScrollBarAlwaysOff);
  if (h != height()) setFixedHeight(h);
}

void ChatInput::keyPressEvent(QKeyEvent* e) {
  // The event is not passed on here, so no line break enters the text. Key_Enter is the keypad's
  // key.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
      !(e->modifiers() & Qt::ShiftModifier)) {
    emit submitted();
    return;
  }
  QPlainTextEdit::keyPressEvent(e);
}

SupportChatView::SupportChatView(SupportChatModel& model, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), model_(model), scheduler_(scheduler) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 20, 20, 12);
  header->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(
      MonitorIcons::pixmap(MonitorIcons::Symbol::chat, NorvaneStyle::Palette::accentTeal(), 26));
  auto* title = new QLabel(L("Support Chat"), this);
  QFont tf = title->font();
  tf.setPixelSize(20);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  header->addWidget(icon);
  header->addWidget(title);
  header->addStretch(1);
  col->addLayout(header);

  area_ = new QStackedWidget(this);
  greeting_ = new QLabel(L("Ask us anything about setting up or using the app."));
  greeting_->setWordWrap(true);
  greeting_->setAlignment(Qt::AlignCenter);
  greeting_->setForegroundRole(QPalette::PlaceholderText);
  greeting_->setContentsMargins(30, 0, 30, 0);
  // Index 0 of the stack; the message list added below is index 1, and sync() selects by these
  // numbers.
  area_->addWidget(greeting_);

  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  rows_ = new QVBoxLayout(content);
  rows_->setContentsMargins(20, 8, 20, 8);
  rows_->setSpacing(10);
  typingRow_ = new QWidget(content);
  auto* typingBox = new QHBoxLayout(typingRow_);
  typingBox->setContentsMargins(0, 0, 0, 0);
  typing_ = new TypingIndicatorView(scheduler, typingRow_);
  typingBox->addWidget(typing_);
  typingBox->addStretch(1);
  rows_->addWidget(typingRow_);
  // Keeps a short conversation at the top instead of spreading its rows over the height.
  rows_->addStretch(1);
  scroll_->setWidget(content);
  scroll_->viewport()->installEventFilter(this);
  area_->addWidget(scroll_);
  col->addWidget(area_, 1);

  error_ = ui::errorLine(this);
  error_->setContentsMargins(20, 0, 20, 0);
  col->addWidget(error_);

  auto* inputRow = new QHBoxLayout;
  inputRow->setContentsMargins(20, 20, 20, 20);
  input_ = new ChatInput(this);
  input_->setPlaceholderText(L("Type a message…"));
  send_ = new QPushButton(L("Send"), this);
  send_->setDefault(true);
  // As tall as the one-line field, beside it and level with its last line as it grows.
  send_->setFixedHeight(input_->height());
  inputRow->setSpacing(8);
  inputRow->addWidget(input_, 1);
  inputRow->addWidget(send_, 0, Qt::AlignBottom);
  col->addLayout(inputRow);

  // setDraft() emits changed(), so sync() runs inside this handler. Field and draft are equal by
  // then, so the field is not rewritten and the cursor stays put.
  connect(input_, &QPlainTextEdit::textChanged, this,
          [this] { model_.setDraft(input_->toPlainText()); });
  connect(input_, &ChatInput::submitted, &model_, &SupportChatModel::send);
  connect(send_, &QPushButton::clicked, &model_, &SupportChatModel::send);
  connect(&model_, &SupportChatModel::changed, this, &SupportChatView::sync);
  // Draws what the model already holds, such as an earlier conversation.
  sync();
}

// A viewport 500 wide gives 396; below 224 the floor of 120 takes over.
int SupportChatView::bubbleWidth() const {
  // Each row keeps at least 40 points of free space beside its bubble.
  return std::max(120, scroll_->viewport()->width() - 40 - 40 - 24);
}

QList<ChatBubble*> SupportChatView::bubbles() const {
  QList<ChatBubble*> out;
  for (int i = 0; i < rows_->count(); ++i) {
    // The trailing stretch is a layout item without a widget and is skipped.
    if (QWidget* row = rows_->itemAt(i)->widget()) {
      if (auto* b = row->findChild<ChatBubble*>()) out.append(b);
    }
  }
  return out;
}

void SupportChatView::addBubbles() {
  const auto& messages = model_.messages();
  // With three messages shown and five in the model, this makes bubbles for indexes 3 and 4; with
  // nothing new it does nothing.
  for (qsizetype i = shownMessages_; i < messages.size(); ++i) {
    const bool user = messages[i].role == QLatin1String("user");
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    auto* bubble = new ChatBubble(messages[i].content, user, scheduler_, row);
    bubble->setMaxTextWidth(bubbleWidth());
    bubble->appear();
    // A stretch before the bubble pushes the person's own messages right; one after it keeps the
    // replies left.
    if (user) box->addStretch(1);
    box->addWidget(bubble);
    if (!user) box->addStretch(1);
    // Before the typing indicator, which stays the last row.
    rows_->insertWidget(rows_->indexOf(typingRow_), row);
  }
  shownMessages_ = static_cast<int>(messages.size());
}

bool SupportChatView::eventFilter(QObject* watched, QEvent* e) {
  if (watched == scroll_->viewport() && e->type() == QEvent::Resize)
    for (ChatBubble* b : bubbles()) b->setMaxTextWidth(bubbleWidth());
  // The resize is only observed, and still reaches the viewport.
  return QWidget::eventFilter(watched, e);
}

void SupportChatView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  for (ChatBubble* b : bubbles()) b->setMaxTextWidth(bubbleWidth());
}

void SupportChatView::scrollToBottom() {
  // Queued because rows just added are not laid out yet, so the bar's maximum would still be the
  // old one. With this as context, the call is dropped if the view is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); },
      Qt::QueuedConnection);
}

void SupportChatView::sync() {
  // Taken before addBubbles(), which updates the count and would make this false.
  const bool grew = model_.messages().size() != shownMessages_;
  addBubbles();
  const bool loading = model_.isLoading();
  // The greeting shows only while the conversation is empty and no reply is awaited.
  area_->setCurrentIndex(model_.messages().isEmpty() && !loading ? 0 : 1);
  typingRow_->setVisible(loading);
  ui::showError(error_, model_.errorMsg());
  ui::setFieldsBusy(this, {input_}, loading);
  send_->setEnabled(model_.canSend());
  // They differ after a send, when the model has cleared the draft.
  if (input_->toPlainText() != model_.draft()) {
    // Without the blocker, setPlainText() would call setDraft() and so re-enter sync(). It also
    // silences the field's own link to fitHeight(), hence the direct call below.
    const QSignalBlocker block(input_);
    input_->setPlainText(model_.draft());
    input_->fitHeight();
  }
  // The typing row coming or going moves the bottom too. Other changes, such as typing a draft,
  // leave the scroll position alone.
  if (grew || loading != wasLoading_) scrollToBottom();
  wasLoading_ = loading;
}
