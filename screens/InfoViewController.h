#pragma once
#include <QWidget>
#include <memory>

#include "screens/ScreenDelegates.h"

class QTextBrowser;

namespace model {
class ManagedObjectContext;
}

namespace screens {

// The information page: the disclaimer that ships with the application.
class InfoViewController : public QWidget {
 public:
  explicit InfoViewController(QWidget* parent = nullptr);
  void setDelegate(InfoViewControllerDelegate* delegate) { delegate_ = delegate; }
  InfoViewControllerDelegate* delegate() const { return delegate_; }
  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) { context_ = std::move(context); }

  QTextBrowser* webView() const { return webView_; }
  // The close control's action: tells the delegate, which dismisses us.
  void done();

 private:
  void viewDidLoad();

  QTextBrowser* webView_ = nullptr;
  InfoViewControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> context_;
};

}  // namespace screens
