/*
 * Keeps a stack of screens in a QStackedWidget, showing only the top one under a bar with a back
 * button and the top screen's title. Pushing adds and shows a screen and popping removes the top;
 * after each change the bar is redrawn from the stack.
 */
#include "screens/NavigationController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace screens {

NavigationController::NavigationController(QWidget* root, QWidget* parent)
    : QWidget(parent), pages_(new QStackedWidget(this)), back_(new QToolButton(this)), title_(new QLabel(this)) {
  auto* bar = new QHBoxLayout;
  back_->setText(tr("< Back"));
  back_->setAutoRaise(true);
  connect(back_, &QToolButton::clicked, this, [this] { popViewController(); });
  bar->addWidget(back_);
  bar->addWidget(title_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(bar);
  layout->addWidget(pages_, 1);
  // The root is pushed here, so the stack holds at least one screen from construction on.
  pushViewController(root, false);
}

// The animated flag is accepted but not used: screens change at once.
void NavigationController::pushViewController(QWidget* screen, bool) {
  if (!screen) return;
  pages_->addWidget(screen);
  pages_->setCurrentWidget(screen);
  stack_.push_back(screen);
  updateBar();
}

void NavigationController::popViewController(bool) {
  // The root is never popped, so topViewController() always has a screen to return.
  if (stack_.size() <= 1) return;
  QWidget* top = stack_.back();
  stack_.pop_back();
  // removeWidget does not delete the screen; it stays a child of the stack and is only hidden.
  pages_->removeWidget(top);
  top->hide();
  pages_->setCurrentWidget(stack_.back());
  updateBar();
}

QWidget* NavigationController::topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
QWidget* NavigationController::rootViewController() const { return stack_.empty() ? nullptr : stack_.front(); }

void NavigationController::updateBar() {
  // Back appears only above the root; the title follows the top screen's window title.
  back_->setVisible(stack_.size() > 1);
  title_->setText(topViewController() ? topViewController()->windowTitle() : QString());
}

}  // namespace screens
