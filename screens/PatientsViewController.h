#pragma once
#include <QWidget>
#include <memory>

namespace model {
class ManagedObjectContext;
}
namespace viewer {
class DetailViewController;
}

namespace screens {

// The series library list: the application's first screen.
class PatientsViewController : public QWidget {
 public:
  explicit PatientsViewController(QWidget* parent = nullptr);

  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context);
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext() const { return managedObjectContext_; }
  void setHasToAddDemoData(bool value) { hasToAddDemoData_ = value; }
  bool hasToAddDemoData() const { return hasToAddDemoData_; }
  void setDetailViewController(viewer::DetailViewController* detail) { detailViewController_ = detail; }
  viewer::DetailViewController* detailViewController() const { return detailViewController_; }

  void startSeriesTimer();
  void stopSeriesTimer();
  // Whether no transfer runs or waits (for a screenshot once things settle).
  bool isIdle() const { return true; }

 private:
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext_;
  viewer::DetailViewController* detailViewController_ = nullptr;
  bool hasToAddDemoData_ = false;
};

}  // namespace screens
