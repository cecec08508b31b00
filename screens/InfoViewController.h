#pragma once
#include <QWidget>
#include <memory>

#include "platform/Idiom.h"
#include "screens/ScreenDelegates.h"

class QTextBrowser;

namespace model {
class ManagedObjectContext;
}
namespace viewer {
enum class InterfaceOrientation;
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
  // Every orientation but upside-down portrait on a phone; all on a tablet.
  static bool shouldAutorotateToInterfaceOrientation(viewer::InterfaceOrientation orientation,
                                                     platform::Idiom idiom = platform::idiom());

 private:
  void viewDidLoad();

  QTextBrowser* webView_ = nullptr;
  InfoViewControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> context_;
};

}  // namespace screens
