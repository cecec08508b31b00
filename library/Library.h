#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "library/Housekeeping.h"
#include "platform/Outcome.h"
#include "platform/Threads.h"

namespace model {
class ManagedObjectContext;
class Series;
}  // namespace model

namespace library {

class StoreStack;
class TransferQueue;

// The series library without a window: the store, the transfer queue that
// brings series in (retrieving them from the PACS they were found in), the
// demonstration series of the first start, deletion, the cache limit and
// the start-up housekeeping. The viewer and the command line each build one;
// the screens show it.
//
// Threads: made, opened and used on the main thread; the queue's own rules
// hold for the queue.
class Library {
 public:
  // The library in the store at storePath (by default documents +
  // "/Viewer.sqlite"), opened by open().
  explicit Library(std::string storePath = {});
  // Over a store opened elsewhere; open() only builds the queue.
  explicit Library(std::shared_ptr<model::ManagedObjectContext> context);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the store (once) and builds the transfer queue over it.
  [[nodiscard]] platform::Outcome open();
  bool isOpen() const { return queue_ != nullptr; }

  // Null for a library over a store opened elsewhere.
  StoreStack* storeStack() const { return store_.get(); }
  // Null until the library is open.
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext() const { return context_; }
  TransferQueue* transferQueue() const { return queue_.get(); }
  std::shared_ptr<TransferQueue> sharedTransferQueue() const { return queue_; }

  // ---- The demonstration series ----
  // Owed by a store made new (or written before they came): the opening
  // decides, the first screen may say otherwise.
  bool hasToAddDemoData() const { return hasToAddDemoData_; }
  void setHasToAddDemoData(bool value) { hasToAddDemoData_ = value; }
  // Builds both sets on a thread of the library's and hands them to the
  // queue; made is told each series built (on that thread).
  using MadeObserver = std::function<void(const std::shared_ptr<model::Series>&)>;
  void startDemoData(MadeObserver made = {});
  bool isMakingDemoData() const { return demoRunning_->load(); }

  // ---- Housekeeping ----
  // The start-up sweep over imports an earlier run left unfinished.
  Housekeeping::SweepResult sweepUnfinishedImports();
  Housekeeping::CacheLimit applyCacheLimit();
  // Removes the series' folder and record and saves; refused (false) while
  // an import of it runs.
  bool deleteSeries(const std::shared_ptr<model::Series>& series);

  // No demonstration series owed or being made, no transfer running or
  // waiting.
  bool isIdle() const;
  // Every transfer stops, keeping what arrived, for the next start to
  // resume; returns how many there were.
  int suspendForNextStart();
  // The end of the run: the demonstration series are finished, running
  // imports are cancelled and their threads joined; nothing half-made stays.
  void shutdown();

 private:
  std::unique_ptr<StoreStack> store_;
  std::shared_ptr<model::ManagedObjectContext> context_;
  std::shared_ptr<TransferQueue> queue_;
  bool hasToAddDemoData_ = false;
  std::shared_ptr<std::atomic<bool>> demoRunning_ = std::make_shared<std::atomic<bool>>(false);
  // Last, so that the demonstration builder ends before the rest goes.
  platform::Workers demoBuilder_;
};

}  // namespace library
