#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/StoreError.h"

namespace model {

class ManagedObjectContext;
class Series;
class FetchedResultsController;

enum class FetchedResultsChangeType { Insert = 1, Delete = 2, Move = 3, Update = 4 };

// Told about changes of the fetched objects, on the main thread, in the
// order will change, (section change), object changes, did change.
class FetchedResultsControllerDelegate {
 public:
  virtual ~FetchedResultsControllerDelegate() = default;
  virtual void controllerWillChangeContent(FetchedResultsController&) {}
  virtual void controllerDidChangeSection(FetchedResultsController&, int /*sectionIndex*/, FetchedResultsChangeType) {}
  // indexPath: row before the change (none for an insert); newIndexPath: row
  // after it (none for a delete).
  virtual void controllerDidChangeObject(FetchedResultsController&, const std::shared_ptr<Series>&,
                                         std::optional<int> /*indexPath*/, FetchedResultsChangeType,
                                         std::optional<int> /*newIndexPath*/) {}
  virtual void controllerDidChangeContent(FetchedResultsController&) {}
};

struct FetchRequest {
  std::string entityName = "Series";
  std::string sortKey = "timeStamp";
  bool ascending = false;
  int fetchBatchSize = 20;
};

// The live query of the library: the series of a context in the request's
// order, kept current as records change, with one section.
class FetchedResultsController {
 public:
  FetchedResultsController(std::shared_ptr<ManagedObjectContext> context, FetchRequest request,
                           std::string cacheName = "Master");
  ~FetchedResultsController();
  FetchedResultsController(const FetchedResultsController&) = delete;
  FetchedResultsController& operator=(const FetchedResultsController&) = delete;

  void setDelegate(FetchedResultsControllerDelegate* delegate) { delegate_ = delegate; }
  // Reads the objects and follows their changes from now on.
  StoreOutcome performFetch();
  std::vector<std::shared_ptr<Series>> fetchedObjects() const { return objects_; }
  std::shared_ptr<Series> objectAtIndexPath(int row) const;
  std::optional<int> indexPathForObject(const std::shared_ptr<Series>& series) const;
  int numberOfSections() const { return 1; }
  int numberOfObjectsInSection(int section) const { return section == 0 ? static_cast<int>(objects_.size()) : 0; }
  const FetchRequest& fetchRequest() const { return request_; }
  const std::string& cacheName() const { return cacheName_; }

  // Applies the changes collected since the last call (normally called by
  // the context's notification on the main thread).
  void contextDidChange(const std::vector<std::shared_ptr<Series>>& changed);

 private:
  std::shared_ptr<ManagedObjectContext> context_;
  FetchRequest request_;
  std::string cacheName_;
  FetchedResultsControllerDelegate* delegate_ = nullptr;
  std::vector<std::shared_ptr<Series>> objects_;
  int observerID_ = 0;
};

}  // namespace model
