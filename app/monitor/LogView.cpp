#include "app/monitor/LogView.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/monitor/TunnelFacts.h"

namespace {
constexpr int kTextPx = 12;

// The leading symbol of a line ("✓", "⚠", "→"), when the line opens with one and a space.
qsizetype symbolLength(const QString& line) {
  if (line.isEmpty() || line[0].unicode() < 0x80) return 0;
  const qsizetype n = line[0].isHighSurrogate() ? 2 : 1;
  return line.size() > n && line[n] == QLatin1Char(' ') && !line[0].isLetterOrNumber() ? n : 0;
}

// The monospaced font draws its arrows small and low; the symbols come from the text font.
QFont symbolFont() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(kTextPx + 1);
  return f;
}
}  // namespace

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
  copy_ = bar->addAction(L("Copy All"), this, &LogView::copyAll);
  clear_ = bar->addAction(L("Clear"), this, &LogView::clear);
  // Links in the app's accent, so they read as things to click and grey out when idle.
  const QColor accent = NorvaneStyle::Palette::accent();
  bar->setStyleSheet(QStringLiteral("QToolBar { spacing: 4px; padding: 2px 8px; }"
                                    "QToolButton { color: %1; border: 1px solid transparent;"
                                    " border-radius: 5px; padding: 2px 8px; }"
                                    "QToolButton:hover { background: %2; border-color: %3; }"
                                    "QToolButton:pressed { background: %3; }"
                                    "QToolButton:disabled { color: %4; }")
                         .arg(accent.name(), QColor::fromHsvF(accent.hsvHueF(), 0.08f, 1).name(),
                              QColor::fromHsvF(accent.hsvHueF(), 0.25f, 0.95f).name(),
                              palette().color(QPalette::Disabled, QPalette::WindowText).name()));
  for (QAction* a : {copy_, clear_})
    if (QWidget* b = bar->widgetForAction(a)) b->setCursor(Qt::PointingHandCursor);
  col->addWidget(bar);

  // A rich text view, though the lines are plain: only it lets a line hang its symbol in a margin.
  text_ = new QTextEdit(this);
  text_->setReadOnly(true);
  text_->setAcceptRichText(false);
  // Selectable with the mouse and copied with the usual shortcut; no text cursor is shown.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setLineWrapMode(QTextEdit::WidgetWidth);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  text_->setUndoRedoEnabled(false);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(kTextPx);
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

  // The view follows the newest line, from the first showing on, for as long as the reader
  // stays at the end; scrolling up to read stops it there, and scrolling back down resumes it.
  QScrollBar* scroll = text_->verticalScrollBar();
  connect(scroll, &QScrollBar::valueChanged, this,
          [this, scroll](int value) { following_ = value >= scroll->maximum(); });
  connect(scroll, &QScrollBar::rangeChanged, this, [this, scroll](int, int max) {
    if (following_) scroll->setValue(max);
  });
  // A read-only text leaves Ctrl+Home and Ctrl+End unbound; they go to the ends as in an editor.
  for (const auto& [key, end] : {std::pair{QKeySequence::MoveToEndOfDocument, true},
                                 {QKeySequence::MoveToStartOfDocument, false}}) {
    auto* s = new QShortcut(key, text_);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, [scroll, end] {
      scroll->triggerAction(end ? QAbstractSlider::SliderToMaximum : QAbstractSlider::SliderToMinimum);
    });
  }

  connect(&tunnel_, &TunnelFacts::logLinesChanged, this, &LogView::sync);
  shown_ = tunnel_.logLines();
  text_->setPlainText(shown_.join(QLatin1Char('\n')));
  // The first showing scrolls to the text cursor: it waits at the end, not at the oldest line.
  text_->moveCursor(QTextCursor::End);
  formatFrom(0);
  showEmpty(shown_.isEmpty());
}

double LogView::textStart(const QFont& mono) {
  const QFontMetricsF sym(symbolFont()), fm(mono);
  double widest = 0;
  for (const char16_t* s : {u"✓", u"✗", u"⚠", u"→", u"↺"})
    widest = std::max(widest, sym.horizontalAdvance(QString::fromUtf16(s)));
  return std::ceil(widest + fm.horizontalAdvance(QLatin1Char(' ')));
}

void LogView::append(const QStringList& lines) {
  QTextCursor c(text_->document());
  c.movePosition(QTextCursor::End);
  c.beginEditBlock();
  for (const QString& line : lines) {
    c.insertBlock();
    c.insertText(line, QTextCharFormat());
  }
  c.endEditBlock();
}

void LogView::formatFrom(int block) {
  const double start = textStart(text_->font());
  const QFontMetricsF fm(text_->font());
  const QFont symFont = symbolFont();
  const QFontMetricsF sym(symFont);
  QTextCursor c(text_->document());
  c.beginEditBlock();
  for (QTextBlock b = text_->document()->findBlockByNumber(block); b.isValid(); b = b.next()) {
    const qsizetype n = symbolLength(b.text());
    QTextBlockFormat bf = b.blockFormat();
    bf.setLeftMargin(start);
    bf.setTextIndent(n > 0 ? -start : 0);
    c.setPosition(b.position());
    c.setBlockFormat(bf);
    const QString line = b.text();
    for (qsizetype i = line.indexOf(u'→', n); i >= 0; i = line.indexOf(u'→', i + 1)) {
      QTextCharFormat arrow;
      arrow.setFont(symFont);
      c.setPosition(b.position() + int(i));
      c.setPosition(b.position() + int(i) + 1, QTextCursor::KeepAnchor);
      c.mergeCharFormat(arrow);
    }
    if (n == 0) continue;
    // The symbol and its space fill the margin exactly, whatever the symbol's own width.
    QTextCharFormat cf;
    cf.setFont(symFont);
    const QString symbol = b.text().left(n);
    cf.setFontLetterSpacingType(QFont::AbsoluteSpacing);
    cf.setFontLetterSpacing(start - sym.horizontalAdvance(symbol) -
                            fm.horizontalAdvance(QLatin1Char(' ')));
    c.setPosition(b.position());
    c.setPosition(b.position() + int(n), QTextCursor::KeepAnchor);
    c.mergeCharFormat(cf);
  }
  c.endEditBlock();
}

void LogView::showEmpty(bool empty) {
  empty_->setVisible(empty);
  copy_->setEnabled(!empty);
  clear_->setEnabled(!empty);
}

void LogView::sync() {
  const QStringList lines = tunnel_.logLines();
  // Replacing the text resets the scroll position: where the reader was decides.
  const bool follow = following_;
  if (!shown_.isEmpty() && lines.size() >= shown_.size() && lines.mid(0, shown_.size()) == shown_) {
    // Only new lines: append them, so a selection in the older ones survives.
    const int first = text_->document()->blockCount();
    append(lines.mid(shown_.size()));
    formatFrom(first);
  } else {
    text_->setPlainText(lines.join(QLatin1Char('\n')));
    formatFrom(0);
  }
  shown_ = lines;
  showEmpty(shown_.isEmpty());
  following_ = follow;
  if (following_) text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void LogView::copyAll() {
  QGuiApplication::clipboard()->clear();
  QGuiApplication::clipboard()->setText(tunnel_.logLines().join(QLatin1Char('\n')));
}

void LogView::clear() { tunnel_.clearLogLines(); }
