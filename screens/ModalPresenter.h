#pragma once
#include <QDialog>
#include <QPointer>

class QWidget;

namespace screens {

// Presents a screen modally over a presenter (a window-modal dialog holding
// it) and closes it again when the presenter dismisses it.
class ModalPresenter {
 public:
  explicit ModalPresenter(QWidget* presenter) : presenter_(presenter) {}
  // Shows screen (ownership passes to the dialog). Returns at once.
  void presentModalViewController(QWidget* screen, const QSize& size = QSize(640, 720));
  void dismissModalViewController();
  QWidget* presentedViewController() const;
  bool isPresenting() const { return !dialog_.isNull(); }

 private:
  QWidget* presenter_;
  QPointer<QDialog> dialog_;
};

}  // namespace screens
