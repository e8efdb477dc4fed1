#include "app/monitor/LogView.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/core/NorvaneStyle.h"
#include "app/monitor/TunnelFacts.h"

LogView::LogView(TunnelFacts& tunnel, QWidget* parent) : QWidget(parent), tunnel_(tunnel) {
  setMinimumSize(400, 200);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* bar = new QToolBar(this);
  bar->setMovable(false);
  auto* spacer = new QWidget(bar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(spacer);
  bar->addAction(L("Copy All"), this, &LogView::copyAll);
  bar->addAction(L("Clear"), this, &LogView::clear);
  col->addWidget(bar);

  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  // Selectable with the mouse and copied with the usual shortcut; no text cursor is shown.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  text_->setUndoRedoEnabled(false);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  text_->setFont(mono);
  text_->document()->setDocumentMargin(8);
  col->addWidget(text_);

  // An empty log would otherwise be a blank box that looks broken.
  empty_ = new QLabel(L("No log lines yet"), text_->viewport());
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setForegroundRole(QPalette::PlaceholderText);
  empty_->setFont(NorvaneStyle::Font::caption());
  empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* over = new QVBoxLayout(text_->viewport());
  over->addWidget(empty_);

  connect(&tunnel_, &TunnelFacts::logLinesChanged, this, &LogView::sync);
  // Opening the window shows the list as it is; only later changes of its length scroll.
  shown_ = tunnel_.logLines();
  text_->setPlainText(shown_.join(QLatin1Char('\n')));
  empty_->setVisible(shown_.isEmpty());
}

void LogView::sync() {
  const QStringList lines = tunnel_.logLines();
  const bool countChanged = lines.size() != shown_.size();
  if (!shown_.isEmpty() && lines.size() >= shown_.size() && lines.mid(0, shown_.size()) == shown_) {
    // Only new lines: append them, so a selection in the older ones survives.
    for (qsizetype i = shown_.size(); i < lines.size(); ++i) text_->appendPlainText(lines[i]);
  } else {
    text_->setPlainText(lines.join(QLatin1Char('\n')));
  }
  shown_ = lines;
  empty_->setVisible(shown_.isEmpty());
  if (countChanged) text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void LogView::copyAll() {
  QGuiApplication::clipboard()->clear();
  QGuiApplication::clipboard()->setText(tunnel_.logLines().join(QLatin1Char('\n')));
}

void LogView::clear() { tunnel_.clearLogLines(); }
