/*
 * Builds the shared pieces of the list windows: title bars, fixed-pitch texts, link fields,
 * notices, code images and the prompt dialog. The functions make widgets owned by the parent they
 * are given, and the caller places them. Two helpers attach behaviour to an existing widget:
 * followSession() ties it to the session's signals, and fitHeightToWidth() keeps its minimum
 * height equal to what its layout needs at the current width. PromptDialog uses the latter, so its
 * wrapped text is not cut.
 */
#include "app/windows/ListForm.h"

#include <QFontDatabase>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/service/SessionWatch.h"
#include "app/ui/Buttons.h"
#include "app/ui/Card.h"
#include "app/ui/Form.h"
#include "app/ui/Text.h"

namespace ListForm {

QColor green() { return QColor(0x1f, 0x9d, 0x47); }
QColor blue() { return QColor(0x2F, 0x6F, 0xEB); }

// Both busy and action may be null and are then left out. When given, they are moved under the new
// bar by its layout, whatever parent they had, and go away with it.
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
  // The size follows the default font: 13 points become 18.85.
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

namespace {

// The fixed-pitch face in the font of the text beside it, so both come out the same size.
QFont monoFont(bool small) {
  QFont f = small ? NorvaneStyle::Font::caption() : QFont();
  // The families alone are replaced, so the size stays that of the font chosen above; taking the
  // system's fixed font whole would bring its own size along.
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
  // A long link then shows its beginning, where the address is, and not its end.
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
  ui::tint(l, c);
  return l;
}

ui::Card* signedOutNotice(const QString& text, const std::function<void()>& onSignIn,
                          QWidget* parent) {
  ui::Card* card = ui::notice(AccountForm::symbol(AccountForm::Symbol::lockShield, 34), text,
                              L("Sign In…"), "openSignIn", onSignIn, parent);
  // The label is looked up under the name ui::notice() gave it and then renamed, so the lookup has
  // to come first. The result is used unchecked: the card must contain a label called "notice".
  QLabel* label = card->findChild<QLabel*>("notice");
  label->setObjectName("signIn");
  // Captures copies, because it runs again whenever the session's state changes, long after this
  // function has returned. The label is the connection's context, so the connection ends with it.
  auto say = [label, text] {
    label->setText(SessionWatch::shared().expired() ? L("Session expired — sign in again") : text);
  };
  say();
  QObject::connect(&SessionWatch::shared(), &SessionWatch::expiredChanged, label, say);
  return card;
}

// Redraws on every change of the expired state, but reloads after a renewal just when the view is
// visible, so hidden windows make no requests. Both connections end when the view is destroyed.
void followSession(QWidget* view, std::function<void()> redraw, std::function<void()> reload) {
  QObject::connect(&SessionWatch::shared(), &SessionWatch::expiredChanged, view,
                   [redraw = std::move(redraw)] { redraw(); });
  QObject::connect(&SessionWatch::shared(), &SessionWatch::renewed, view,
                   [view, reload = std::move(reload)] {
                     if (view->isVisible()) reload();
                   });
}

namespace {

// Watches a widget and raises or lowers its minimum height to what its layout needs. It is for
// layouts with wrapped text, whose height depends on the width they are given.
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
        // The larger of the two needs counts: a plain minimum of 120 and wrapped text that takes
        // 150 at this width give 150.
        if (l->hasHeightForWidth()) need = std::max(need, l->totalHeightForWidth(w->width()));
        // Setting the minimum can cause another layout request, so an unchanged value is left
        // alone to let the exchange come to rest.
        if (need != w->minimumHeight()) w->setMinimumHeight(need);
      }
    }
    // The event is only observed; returning true would keep it from the widget itself.
    return false;
  }
};

}  // namespace

// The filter is a child of the widget it watches, so it needs no other owner.
void fitHeightToWidth(QWidget* w) { w->installEventFilter(new HeightForWidth(w)); }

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
  // The image gets two pixels per point: 180 points make 360 pixels, still shown 180 points wide.
  // Fast scaling copies pixels without blending them, which keeps the edges of a code's squares
  // hard.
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
    QLabel* m = ui::secondary(spec.message, this, false);
    m->setObjectName("message");
    col->addWidget(m);
  }
  // Stays null in a prompt without a field; the length limit below is set up just when there is a
  // field, so it never passes the null on.
  QLabel* tooLong = nullptr;
  if (spec.withField) {
    field_ = AccountForm::lineEdit("field", spec.placeholder, this);
    field_->setText(spec.text);
    field_->setMinimumWidth(280);
    col->addWidget(field_);
    tooLong = ui::errorLine(this);
    tooLong->setContentsMargins(0, 0, 0, 0);
    col->addWidget(tooLong);
  }
  col->addSpacing(4);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  QPushButton* cancel = ui::button("cancel", L("Cancel"), this);
  accept_ = spec.destructive ? ui::button("accept", spec.acceptText, this)
                             : ui::primaryButton("accept", spec.acceptText, this);
  if (spec.destructive) {
    ui::tint(accept_, NorvaneStyle::Palette::error());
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
  // The button is made and connected in either case and merely hidden on a notice, so the layout
  // code needs no second path.
  if (!spec.withCancel) cancel->hide();
  // Escape on a notice answers it like its one button.
  ui::bindDefault(this, accept_, spec.withCancel ? cancel : accept_);
  // A maxLength of zero or less means no limit. The callback disables the accept button while the
  // text is too long; the text itself is left as typed.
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

// A prompt without a field gives an empty text, the same as an empty field.
QString PromptDialog::text() const { return field_ ? field_->text() : QString(); }

}  // namespace ListForm
