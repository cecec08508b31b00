#pragma once
#include <memory>
#include <string>

#include "model/ManagedObjectContext.h"
#include "model/ManagedObjectModel.h"
#include "platform/Outcome.h"
#include "platform/ProcessLock.h"

namespace library {

// The object store stack of the application: model, coordinator and the one
// context, made on first use, plus the demonstration flag that opening the
// store decides.
class StoreStack {
 public:
  // storePath: the store file (by default documents + "/Viewer.sqlite").
  explicit StoreStack(std::string storePath = {});

  // One process at a time has a library open: opening waits while another
  // holds it, at most ten seconds unless told otherwise, and then fails with
  // kLibraryInUse. Set before the first open.
  void setLockWait(platform::ProcessLock::Wait wait) { lockWait_ = std::move(wait); }
  static constexpr const char* kLibraryInUse = "The library is in use by another Tavrin process.";

  const model::ManagedObjectModel& managedObjectModel() const;
  // Opens the store and its context on the first call and returns how that
  // went, then and at every later call. Failures log "Unresolved error %@,
  // %@"; the file is left as it was.
  [[nodiscard]] platform::Outcome open();
  // Open, or null when opening failed (opens on first use).
  std::shared_ptr<model::PersistentStoreCoordinator> persistentStoreCoordinator();
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext();
  // Saves when there are changes; logs "Unresolved error %@, %@" on failure
  // and keeps the changes for the next save.
  [[nodiscard]] platform::Outcome saveContext();

  bool hasToAddDemoData() const { return hasToAddDemoData_; }
  const std::string& storePath() const { return storePath_; }

 private:
  std::string storePath_;
  platform::ProcessLock::Wait lockWait_{std::chrono::seconds(10), {}, {}};
  platform::Outcome openStore();

  // Held from the open to the end: before the store, so it goes after it.
  std::shared_ptr<platform::ProcessLock> lock_;
  std::shared_ptr<model::PersistentStoreCoordinator> coordinator_;
  std::shared_ptr<model::ManagedObjectContext> context_;
  bool hasToAddDemoData_ = false;
  std::optional<platform::Outcome> opened_;  // how the first open went
};

// Logs a store failure the way the whole system does; returns it as an
// outcome whose message carries the details.
platform::Outcome logUnresolvedError(const model::StoreError& error);

}  // namespace library
