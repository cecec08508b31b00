#pragma once
#include <QWidget>
#include <memory>

#include "screens/ScreenDelegates.h"

namespace model {
class ManagedObjectContext;
}

namespace screens {

// Placeholder until the real screen exists.
class NewsViewController : public QWidget {
 public:
  explicit NewsViewController(QWidget* parent = nullptr);
  void setDelegate(NewsViewControllerDelegate* delegate) { delegate_ = delegate; }
  NewsViewControllerDelegate* delegate() const { return delegate_; }
  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) { context_ = std::move(context); }

 private:
  NewsViewControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> context_;
};

}  // namespace screens
