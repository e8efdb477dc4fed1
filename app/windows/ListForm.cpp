#include "app/windows/ListForm.h"

#include <QFontDatabase>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/core/NorvaneStyle.h"
#include "app/ui/Buttons.h"
#include "app/ui/Form.h"

namespace ListForm {

using AccountForm::secondaryText;

void tint(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::ButtonText, c);
  w->setPalette(p);
}

QColor green() { return QColor(0x1f, 0x9d, 0x47); }
QColor blue() { return QColor(0x2F, 0x6F, 0xEB); }

QWidget* titleBar(AccountForm::Symbol s, const QString& title, AccountForm::BusyIndicator* busy,
                  QPushButton* action, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* icon = new QLabel(w);
  icon->setPixmap(AccountForm::symbol(s, 26));
  auto* text = new QLabel(title, w);
  text->setObjectName("title");
  QFont f = text->font();
  f.setPointSizeF(f.pointSizeF() * 1.45);
  f.setWeight(QFont::DemiBold);
  text->setFont(f);
  row->addWidget(icon);
  row->addWidget(text);
  row->addStretch();
  if (busy) row->addWidget(busy);
  if (action) row->addWidget(action);
  return w;
}

QLabel* sectionTitle(const QString& text, QWidget* parent) {
  auto* l = new QLabel(QLocale().toUpper(text), parent);
  QFont f = NorvaneStyle::Font::caption();
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::PercentageSpacing, 104);
  l->setFont(f);
  l->setContentsMargins(10, 0, 0, 0);
  tint(l, secondaryText(l));
  return l;
}

QLabel* secondary(const QString& text, QWidget* parent, bool small) {
  auto* l = new QLabel(text, parent);
  if (small) l->setFont(NorvaneStyle::Font::caption());
  l->setWordWrap(true);
  tint(l, secondaryText(l));
  return l;
}

namespace {

// The fixed-pitch face in the font of the text beside it, so both come out the same size.
QFont monoFont(bool small) {
  QFont f = small ? NorvaneStyle::Font::caption() : QFont();
  f.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  return f;
}

}  // namespace

QLabel* mono(const QString& text, QWidget* parent, bool small) {
  auto* l = new QLabel(text, parent);
  l->setFont(monoFont(small));
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

QLineEdit* linkField(const QString& link, QWidget* parent) {
  auto* e = new QLineEdit(link, parent);
  e->setObjectName("link");
  e->setReadOnly(true);
  e->setCursorPosition(0);
  e->setFont(monoFont(true));
  e->setMinimumHeight(26);
  e->setToolTip(link);
  // Shown to be read or selected, not typed in: the window's buttons keep the first focus.
  e->setFocusPolicy(Qt::ClickFocus);
  return e;
}

QLabel* colored(const QString& text, const QColor& c, QWidget* parent, bool small) {
  auto* l = new QLabel(text, parent);
  if (small) l->setFont(NorvaneStyle::Font::caption());
  tint(l, c);
  return l;
}

QPushButton* destructiveButton(const QString& objectName, const QString& text, QWidget* parent) {
  return ui::destructiveButton(objectName, text, parent);
}

QPushButton* rowButton(const QString& objectName, const QString& text, QWidget* parent) {
  return ui::rowButton(objectName, text, parent);
}

Card::Card(QWidget* parent) : QFrame(parent), layout_(new QVBoxLayout(this)) {
  setObjectName("card");
  setStyleSheet(QStringLiteral("#card { background: palette(base); border: 1px solid "
                               "rgba(0,0,0,0.09); border-radius: 8px; }"));
  layout_->setContentsMargins(0, 2, 0, 2);
  layout_->setSpacing(0);
}

void Card::addRow(QWidget* row) {
  if (rows_ > 0) {
    auto* line = new QFrame(this);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(0,0,0,0.08); margin-left: 12px;"));
    layout_->addWidget(line);
  }
  row->setParent(this);
  // Rows keep their height; a scroll area around the card scrolls instead of squeezing them.
  row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  layout_->addWidget(row);
  ++rows_;
}

void Card::addRow(QLayout* row) { addRow(rowWidget(row)); }

void Card::clear() {
  while (QLayoutItem* it = layout_->takeAt(0)) {
    // Hidden at once: until the loop deletes it, a row would still paint under the new ones.
    if (QWidget* w = it->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete it;
  }
  rows_ = 0;
}

Card* signedOutNotice(const QString& text, const std::function<void()>& onSignIn,
                      QWidget* parent) {
  auto* card = new Card(parent);
  auto* col = new QVBoxLayout;
  col->setContentsMargins(20, 18, 20, 18);
  col->setSpacing(10);
  auto* icon = new QLabel;
  icon->setPixmap(AccountForm::symbol(AccountForm::Symbol::lockShield, 34));
  col->addWidget(icon, 0, Qt::AlignHCenter);
  QLabel* line = secondary(text, nullptr, false);
  line->setObjectName("signIn");
  line->setAlignment(Qt::AlignCenter);
  col->addWidget(line);
  if (onSignIn) {
    QPushButton* open = AccountForm::button("openSignIn", L("Sign In…"), nullptr);
    QObject::connect(open, &QPushButton::clicked, card, [onSignIn] { onSignIn(); });
    col->addWidget(open, 0, Qt::AlignHCenter);
  }
  card->addRow(col);
  return card;
}

namespace {

class HeightForWidth : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest) {
      auto* w = static_cast<QWidget*>(o);
      if (QLayout* l = w->layout()) {
        l->activate();
        int need = l->totalMinimumSize().height();
        if (l->hasHeightForWidth()) need = std::max(need, l->totalHeightForWidth(w->width()));
        if (need != w->minimumHeight()) w->setMinimumHeight(need);
      }
    }
    return false;
  }
};

}  // namespace

void fitHeightToWidth(QWidget* w) { w->installEventFilter(new HeightForWidth(w)); }

QWidget* rowWidget(QLayout* content) {
  auto* w = new QWidget;
  content->setContentsMargins(12, 8, 12, 8);
  w->setLayout(content);
  return w;
}

Dot::Dot(const QColor& c, QWidget* parent) : QWidget(parent), color_(c) { setFixedSize(7, 7); }

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(rect());
}

QPixmap sharpPixmap(const QImage& image, int points) {
  const qreal dpr = 2.0;
  QPixmap pm = QPixmap::fromImage(image.scaled(QSize(points, points) * dpr, Qt::KeepAspectRatio,
                                               Qt::FastTransformation));
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QLabel* qrImage(const QImage& image, int points, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName("qr");
  l->setPixmap(sharpPixmap(image, points));
  l->setFixedSize(points, points);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

PromptDialog::PromptDialog(const Spec& spec, QWidget* parent) : QDialog(parent) {
  setWindowTitle(spec.title);
  setModal(true);
  // Wide enough that a question of two short sentences wraps once, not into a narrow column.
  setMinimumWidth(340);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 18, 20, 16);
  col->setSpacing(10);
  auto* title = new QLabel(spec.title, this);
  QFont f = title->font();
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  title->setWordWrap(true);
  col->addWidget(title);
  if (!spec.message.isEmpty()) {
    QLabel* m = secondary(spec.message, this, false);
    m->setObjectName("message");
    col->addWidget(m);
  }
  QLabel* tooLong = nullptr;
  if (spec.withField) {
    field_ = AccountForm::lineEdit("field", spec.placeholder, this);
    field_->setText(spec.text);
    field_->setMinimumWidth(280);
    col->addWidget(field_);
    tooLong = AccountForm::errorLine(this);
    tooLong->setContentsMargins(0, 0, 0, 0);
    col->addWidget(tooLong);
  }
  col->addSpacing(4);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  QPushButton* cancel = AccountForm::button("cancel", L("Cancel"), this);
  accept_ = spec.destructive ? AccountForm::button("accept", spec.acceptText, this)
                             : AccountForm::primaryButton("accept", spec.acceptText, this);
  if (spec.destructive) {
    tint(accept_, NorvaneStyle::Palette::error());
    QFont bold = accept_->font();
    bold.setWeight(QFont::DemiBold);
    accept_->setFont(bold);
  }
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(accept_);
  col->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(accept_, &QPushButton::clicked, this, &QDialog::accept);
  if (!spec.withCancel) cancel->hide();
  // Escape on a notice answers it like its one button.
  AccountForm::bindKeys(this, accept_, spec.withCancel ? cancel : accept_);
  if (field_ && spec.maxLength > 0)
    ui::limitLength(field_, spec.maxLength, tooLong,
                    [a = accept_](bool fits) { a->setEnabled(fits); });
  fitHeightToWidth(this);
}

void PromptDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Typing goes into the field at once, its text selected so it can be typed over.
  if (field_) {
    field_->setFocus(Qt::OtherFocusReason);
    field_->selectAll();
  }
}

QString PromptDialog::text() const { return field_ ? field_->text() : QString(); }

}  // namespace ListForm
