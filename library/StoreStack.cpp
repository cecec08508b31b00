#include "library/StoreStack.h"

#include <algorithm>

#include "model/PersistentStore.h"
#include "model/StorageLayout.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace library {

void logUnresolvedError(const model::StoreError& error) {
  platform::logf(platform::LogLevel::Error, "Unresolved error %s, %s", error.description().c_str(), error.userInfo.c_str());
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

std::shared_ptr<model::PersistentStoreCoordinator> StoreStack::persistentStoreCoordinator() {
  if (triedToOpen_) return coordinator_;
  triedToOpen_ = true;
  // Two processes writing one library would both number new records from
  // what they loaded, and both store a series they each found missing.
  const std::string lockPath = storePath_ + ".lock";
  lock_ = platform::ProcessLock::acquire(lockPath, lockWait_);
  // A lock file that cannot be made (a read-only folder) locks nothing: the
  // store's own open then says what is wrong.
  if (!lock_ && platform::ProcessLock::heldElsewhere(lockPath)) {
    platform::log(platform::LogLevel::Error, std::string("the library could not be opened: ") + kLibraryInUse);
    lastError_ = kLibraryInUse;
    return nullptr;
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
  model::StoreError error;
  if (!coordinator->addPersistentStore(storePath_, &error)) {
    logUnresolvedError(error);
    lastError_ = error.message + " " + error.userInfo;
    return nullptr;
  }
  coordinator_ = coordinator;
  return coordinator_;
}

std::shared_ptr<model::ManagedObjectContext> StoreStack::managedObjectContext() {
  if (context_) return context_;
  auto coordinator = persistentStoreCoordinator();
  if (!coordinator) return nullptr;
  model::StoreError error;
  context_ = model::ManagedObjectContext::create(coordinator, &error);
  if (!context_) {
    logUnresolvedError(error);
    lastError_ = error.message + " " + error.userInfo;
  }
  return context_;
}

bool StoreStack::saveContext() {
  if (!context_ || !context_->hasChanges()) return true;
  model::StoreError error;
  if (context_->save(&error)) return true;
  logUnresolvedError(error);
  lastError_ = error.message + " " + error.userInfo;
  return false;
}

}  // namespace library
