// The Logs window's content: the tunnel's in-memory log, newest line kept in view, with Copy
// All and Clear. It reads and clears the published list only; the log file keeps its lines.
#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class TunnelFacts;

class LogView : public QWidget {
  Q_OBJECT
 public:
  explicit LogView(TunnelFacts& tunnel, QWidget* parent = nullptr);

  QPlainTextEdit* text() const { return text_; }
  // The quiet line shown in place of an empty log.
  QLabel* emptyNote() const { return empty_; }
  void copyAll();
  void clear();

 private:
  void sync();

  TunnelFacts& tunnel_;
  QPlainTextEdit* text_;
  QLabel* empty_;
  QStringList shown_;
};
