/*
 * Shows one screen at a time in a window-modal dialog over the presenter's window, and can give
 * back or close that screen.
 */
#include "screens/ModalPresenter.h"

#include <QVBoxLayout>

namespace screens {

void ModalPresenter::presentModalViewController(QWidget* screen, const QSize& size) {
  // Only one dialog at a time: presenting again first closes the one already shown.
  dismissModalViewController();
  auto* dialog = new QDialog(presenter_ ? presenter_->window() : nullptr);
  // Closing deletes the dialog and the screen inside it; dialog_ is a QPointer, so it becomes null
  // then.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(screen->windowTitle());
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(screen);
  dialog->resize(size);
  dialog_ = dialog;
  dialog->show();
}

void ModalPresenter::dismissModalViewController() {
  if (dialog_) {
    dialog_->close();
    dialog_ = nullptr;
  }
}

QWidget* ModalPresenter::presentedViewController() const {
  // The screen is the layout's first and only item; with no dialog, or an empty layout, there is
  // none.
  if (!dialog_ || !dialog_->layout() || !dialog_->layout()->itemAt(0)) return nullptr;
  return dialog_->layout()->itemAt(0)->widget();
}

}  // namespace screens
