#include "library/StoreStack.h"

#include <algorithm>

#include "model/PersistentStore.h"
#include "model/StorageLayout.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace library {

platform::Outcome logUnresolvedError(const model::StoreError& error) {
  platform::logf(platform::LogLevel::Error, "Unresolved error %s, %s", error.description().c_str(), error.userInfo.c_str());
  return platform::Outcome::failure(platform::OutcomeKind::Disk, error.message + " " + error.userInfo);
}

StoreStack::StoreStack(std::string storePath)
    : storePath_(storePath.empty() ? model::layout::storePath() : std::move(storePath)) {
  lockWait_.onWaiting = [] {
    platform::log(platform::LogLevel::Warning, "waiting: the library is in use by another Tavrin process");
  };
}

namespace {

// Whether a store's model came before version, in the order the model
// knows its versions (not by spelling: "v1.0.10" comes after "v1.0.4"). An
// identifier it does not know is from before them all.
bool predates(const std::string& storeVersion, const std::string& version) {
  const auto known = model::ManagedObjectModel::knownVersions();
  const auto store = std::find(known.begin(), known.end(), storeVersion);
  return store == known.end() || store < std::find(known.begin(), known.end(), version);
}

}  // namespace

const model::ManagedObjectModel& StoreStack::managedObjectModel() const { return model::ManagedObjectModel::current(); }

platform::Outcome StoreStack::open() {
  if (!opened_) opened_ = openStore();
  return *opened_;
}

std::shared_ptr<model::PersistentStoreCoordinator> StoreStack::persistentStoreCoordinator() {
  (void)open();  // a failure is logged; the caller sees no coordinator
  return coordinator_;
}

std::shared_ptr<model::ManagedObjectContext> StoreStack::managedObjectContext() {
  (void)open();  // a failure is logged; the caller sees no context
  return context_;
}

platform::Outcome StoreStack::openStore() {
  // Two processes writing one library would both number new records from
  // what they loaded, and both store a series they each found missing.
  const std::string lockPath = storePath_ + ".lock";
  lock_ = platform::ProcessLock::acquire(lockPath, lockWait_);
  // A lock file that cannot be made (a read-only folder) locks nothing: the
  // store's own open then says what is wrong.
  if (!lock_ && platform::ProcessLock::heldElsewhere(lockPath)) {
    platform::log(platform::LogLevel::Error, std::string("the library could not be opened: ") + kLibraryInUse);
    return platform::Outcome::failure(platform::OutcomeKind::Refused, kLibraryInUse);
  }
  hasToAddDemoData_ = !platform::fileExists(storePath_);
  const auto& model = managedObjectModel();
  const auto metadata = model::PersistentStore::metadataForStoreAt(storePath_);
  if (!model.isCompatibleWithStoreMetadata(metadata ? std::optional(metadata->versionHash) : std::nullopt)) {
    for (const auto& v : model.versionIdentifiers()) platform::logf("version: %s", v.c_str());
    // The demonstration series came with "v1.0.4": a store written before it
    // owes them once; a store written since keeps the ones it has (adding
    // them again would put the same series in the library twice).
    if (metadata && predates(metadata->versionIdentifier, "v1.0.4")) hasToAddDemoData_ = true;
  }
  auto coordinator = std::make_shared<model::PersistentStoreCoordinator>(model);
  if (const auto added = coordinator->addPersistentStore(storePath_); !added) return logUnresolvedError(added.error);
  coordinator_ = coordinator;
  auto created = model::ManagedObjectContext::create(coordinator_);
  if (!created.outcome) return logUnresolvedError(created.outcome.error);
  context_ = std::move(created.value);
  return platform::Outcome::success();
}

platform::Outcome StoreStack::saveContext() {
  if (!context_ || !context_->hasChanges()) return platform::Outcome::success();
  if (const auto saved = context_->save(); !saved) return logUnresolvedError(saved.error);
  return platform::Outcome::success();
}

}  // namespace library
