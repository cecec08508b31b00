#pragma once
// The volume (or block) control over the picture: previous, what is shown
// ("Volume 3/21 · b 1000"), next. Shown only for a series of several stacks.
#include <QWidget>
#include <functional>
#include <string>

class QLabel;
class QToolButton;

namespace viewer {

class StackControl : public QWidget {
 public:
  explicit StackControl(QWidget* parent = nullptr);

  // Called with -1 or +1 when a button is pressed.
  void setStepHandler(std::function<void(int delta)> handler) { stepHandler_ = std::move(handler); }
  // The caption of the shown stack; empty hides the control.
  void setCaption(const std::string& caption);

  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QLabel* captionLabel() const { return caption_; }

 private:
  QToolButton* previous_ = nullptr;
  QToolButton* next_ = nullptr;
  QLabel* caption_ = nullptr;
  std::function<void(int)> stepHandler_;
};

}  // namespace viewer
