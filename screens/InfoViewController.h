#pragma once
#include <QWidget>
#include <memory>

#include "screens/ScreenDelegates.h"

namespace model {
class ManagedObjectContext;
}

namespace screens {

// Placeholder until the real screen exists.
class InfoViewController : public QWidget {
 public:
  explicit InfoViewController(QWidget* parent = nullptr);
  void setDelegate(InfoViewControllerDelegate* delegate) { delegate_ = delegate; }
  InfoViewControllerDelegate* delegate() const { return delegate_; }
  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) { context_ = std::move(context); }

 private:
  InfoViewControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> context_;
};

}  // namespace screens
