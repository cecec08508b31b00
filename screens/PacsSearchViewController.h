#pragma once
#include <QWidget>
#include <memory>

#include "screens/ScreenDelegates.h"

namespace model {
class ManagedObjectContext;
}

namespace screens {

// Placeholder until the real screen exists.
class PacsSearchViewController : public QWidget {
 public:
  explicit PacsSearchViewController(QWidget* parent = nullptr);
  void setDelegate(PacsSearchViewControllerDelegate* delegate) { delegate_ = delegate; }
  PacsSearchViewControllerDelegate* delegate() const { return delegate_; }
  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) { context_ = std::move(context); }

 private:
  PacsSearchViewControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> context_;
};

}  // namespace screens
