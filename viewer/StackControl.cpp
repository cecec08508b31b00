/*
 * Builds a translucent bar of a previous button, a caption label and a next button. Each button
 * sends its fixed step, -1 or +1, to the step handler, and does nothing while none is set. The
 * control starts hidden, and only setCaption with non-empty text shows it.
 */
#include "viewer/StackControl.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace viewer {

StackControl::StackControl(QWidget* parent) : QWidget(parent) {
  setObjectName("stackControl");
  setStyleSheet("#stackControl { background: rgba(0, 0, 0, 140); border-radius: 4px; }"
                "QLabel { color: white; padding: 0 6px; } QToolButton { color: white; }");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(2);
  // Buttons never take focus, so the keys stay with the picture; each click lambda captures its
  // own delta.
  const auto button = [this](const QString& text, const QString& tip, int delta) {
    auto* b = new QToolButton(this);
    b->setText(text);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);  // keys stay with the picture
    QObject::connect(b, &QToolButton::clicked, this, [this, delta] {
      if (stepHandler_) stepHandler_(delta);
    });
    return b;
  };
  previous_ = button(QStringLiteral("\u25C0"), tr("Previous volume (,)"), -1);
  caption_ = new QLabel(this);
  next_ = button(QStringLiteral("\u25B6"), tr("Next volume (.)"), 1);
  layout->addWidget(previous_);
  layout->addWidget(caption_);
  layout->addWidget(next_);
  hide();
}

void StackControl::setCaption(const std::string& caption) {
  caption_->setText(QString::fromStdString(caption));
  setVisible(!caption.empty());
  // Resizes the overlay to fit the new caption text.
  adjustSize();
}

}  // namespace viewer
