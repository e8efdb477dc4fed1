#include "app/ui/Buttons.h"

#include <QPalette>
#include <algorithm>

#include "app/ui/NorvaneStyle.h"

namespace ui {

namespace {

constexpr int kPrimaryWidth = 110;

// A push button whose width follows its text. A floor set with setMinimumWidth would stand in
// for the text's own width in a layout's minimum, so a longer label (Russian, or a text set
// later) could be squeezed and cut; the width floor lives in the size hints instead. Buttons drawn
// by the platform style keep at least kTextRoom beside a long text, where that style leaves the
// text touching the frame; a button with a style sheet of its own takes its padding from there.
class FormButton : public QPushButton {
 public:
  FormButton(const QString& text, QWidget* parent, int minWidth)
      : QPushButton(text, parent), minWidth_(minWidth) {}
  QSize sizeHint() const override { return fit(QPushButton::sizeHint()); }
  QSize minimumSizeHint() const override { return fit(QPushButton::minimumSizeHint()); }

 private:
  QSize fit(QSize s) const {
    if (styleSheet().isEmpty() && !isFlat() && !text().isEmpty()) {
      QString shown = text();
      shown.remove(QLatin1Char('&'));
      s.setWidth(std::max(s.width(), fontMetrics().horizontalAdvance(shown) + 2 * kTextRoom));
    }
    return s.expandedTo(QSize(minWidth_, 0));
  }
  static constexpr int kTextRoom = 12;
  int minWidth_;
};

QPushButton* makeButton(const QString& objectName, const QString& text, QWidget* parent,
                        int minWidth) {
  auto* b = new FormButton(text, parent, minWidth);
  b->setObjectName(objectName);
  b->setAutoDefault(false);
  b->setMinimumHeight(28);
  return b;
}

}  // namespace

QPushButton* button(const QString& objectName, const QString& text, QWidget* parent) {
  return makeButton(objectName, text, parent, 0);
}

QPushButton* primaryButton(const QString& objectName, const QString& text, QWidget* parent) {
  QPushButton* b = makeButton(objectName, text, parent, kPrimaryWidth);
  b->setFont(NorvaneStyle::Font::primaryButton());
  const QColor accent = NorvaneStyle::Palette::accent();
  b->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                     "border-radius: 6px; padding: 5px 16px; }"
                     "QPushButton:hover { background: %2; }"
                     "QPushButton:disabled { background: %3; color: rgba(255,255,255,0.85); }")
          .arg(accent.name(), accent.darker(112).name(),
               QColor::fromHsvF(accent.hsvHueF(), 0.28f, 0.92f).name()));
  return b;
}

QPushButton* linkButton(const QString& objectName, const QString& text, QWidget* parent) {
  QPushButton* b = button(objectName, text, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumHeight(20);
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 0 2px; }"
                                  "QPushButton:disabled { color: rgba(0,0,0,0.3); }")
                       .arg(NorvaneStyle::Palette::accent().name()));
  return b;
}

QPushButton* rowButton(const QString& objectName, const QString& text, QWidget* parent) {
  QPushButton* b = button(objectName, text, parent);
  b->setMinimumHeight(24);
  b->setFont(NorvaneStyle::Font::caption());
  return b;
}

QPushButton* destructiveButton(const QString& objectName, const QString& text, QWidget* parent) {
  QPushButton* b = rowButton(objectName, text, parent);
  // The palette rather than a style sheet, so the button keeps the platform's look and size.
  QPalette p = b->palette();
  p.setColor(QPalette::ButtonText, NorvaneStyle::Palette::error());
  p.setColor(QPalette::WindowText, NorvaneStyle::Palette::error());
  b->setPalette(p);
  return b;
}

}  // namespace ui
