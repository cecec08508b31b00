#pragma once
#include <QWidget>
#include <vector>

class QStackedWidget;
class QToolButton;
class QLabel;

namespace screens {

// A navigation stack for the phone idiom: one screen at a time, with a bar
// holding a back button and the top screen's title.
class NavigationController : public QWidget {
 public:
  explicit NavigationController(QWidget* root, QWidget* parent = nullptr);
  void pushViewController(QWidget* screen, bool animated = true);
  void popViewController(bool animated = true);
  QWidget* topViewController() const;
  QWidget* rootViewController() const;
  int depth() const { return static_cast<int>(stack_.size()); }

 private:
  void updateBar();
  QStackedWidget* pages_;
  QToolButton* back_;
  QLabel* title_;
  std::vector<QWidget*> stack_;
};

}  // namespace screens
