// The Logs window's content: the tunnel's in-memory log, opened at the newest line and kept
// there while the reader stays at the end, with Copy All and Clear. It reads and clears the published list only; the log file keeps its lines.
#pragma once

#include <QWidget>

class QAction;
class QLabel;
class QTextEdit;
class TunnelFacts;

class LogView : public QWidget {
  Q_OBJECT
 public:
  explicit LogView(TunnelFacts& tunnel, QWidget* parent = nullptr);

  QTextEdit* text() const { return text_; }
  // The quiet line shown in place of an empty log.
  QLabel* emptyNote() const { return empty_; }
  // Copy All and Clear, which have nothing to act on while the log is empty.
  QAction* copyAction() const { return copy_; }
  QAction* clearAction() const { return clear_; }
  // Where the text of a line starts: lines that open with a symbol ("✓ ", "→ ") hang it in the
  // margin, so every line's words start in one column.
  static double textStart(const QFont& mono);
  void copyAll();
  void clear();

 private:
  void sync();
  void append(const QStringList& lines);
  void formatFrom(int block);
  void showEmpty(bool empty);

  TunnelFacts& tunnel_;
  QTextEdit* text_;
  QLabel* empty_;
  QAction* copy_;
  QAction* clear_;
  QStringList shown_;
  bool following_ = true;  // the newest line is kept in view
};
