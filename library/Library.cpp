/*
 * Library opens a StoreStack once when made from a path, or takes a ready context, then builds the
 * TransferQueue over that context and gives it the PACS retrieval. Housekeeping, deletion and
 * suspension forward to the queue, returning neutral results while no queue exists. The
 * demonstration series are built on a worker thread that holds the queue weakly and shares a
 * running flag with isIdle. Shutdown and the destructor join that thread before anything else
 * ends.
 */
#include "library/Library.h"

#include "import/DemoData.h"
#include "library/PacsRetrieval.h"
#include "library/StoreStack.h"
#include "library/TransferQueue.h"
#include "platform/Log.h"

namespace library {

Library::Library(std::string storePath) : store_(std::make_unique<StoreStack>(std::move(storePath))) {}

Library::Library(std::shared_ptr<model::ManagedObjectContext> context) : context_(std::move(context)) {}

Library::~Library() {
  // The builder hands its series to the queue: it ends first.
  demoBuilder_.join();
}

platform::Outcome Library::open() {
  // An existing queue means an earlier open succeeded, so a second call rebuilds nothing.
  if (queue_) return platform::Outcome::success();
  // Only a library made from a path opens a store here; one made over a context goes straight to
  // building the queue.
  if (!context_ && store_) {
    if (const auto opened = store_->open(); !opened) return opened;
    context_ = store_->managedObjectContext();
    hasToAddDemoData_ = store_->hasToAddDemoData();
  }
  if (!context_) return platform::Outcome::failure(platform::OutcomeKind::Failed, "No library");
  queue_ = TransferQueue::create(context_);
  queue_->setRetrieval(pacsRetrieval(context_));
  return platform::Outcome::success();
}

void Library::startDemoData(MadeObserver made) {
  hasToAddDemoData_ = false;
  if (!queue_) return;
  // Set before the thread starts, so isIdle reports busy from this call on; the thread clears it
  // when addDemoData returns.
  demoRunning_->store(true);
  std::weak_ptr<TransferQueue> weakQueue = queue_;
  auto running = demoRunning_;
  demoBuilder_.start([weakQueue, running, made = std::move(made)](std::stop_token) {
    import::DemoData builder([&](std::shared_ptr<model::Series> series) {
      if (made) made(series);
      if (auto queue = weakQueue.lock()) queue->appendSeries(std::move(series));
    });
    builder.addDemoData();
    running->store(false);
  });
}

Housekeeping::SweepResult Library::sweepUnfinishedImports() {
  if (!queue_) return {};
  const auto swept = Housekeeping(*queue_).sweepUnfinishedImports();
  if (swept.deleted || swept.restarted || swept.orphansRemoved)
    platform::logf("start-up sweep: %d deleted, %d restarted, %d orphan folders removed", swept.deleted,
                   swept.restarted, swept.orphansRemoved);
  return swept;
}

Housekeeping::CacheLimit Library::applyCacheLimit() {
  return queue_ ? Housekeeping(*queue_).applyCacheLimit() : Housekeeping::CacheLimit::OpenSearch;
}

bool Library::deleteSeries(const std::shared_ptr<model::Series>& series) {
  return queue_ && queue_->deleteSeries(series);
}

bool Library::isIdle() const {
  if (hasToAddDemoData_ || demoRunning_->load()) return false;
  return !queue_ || queue_->isIdle();
}

int Library::suspendForNextStart() { return queue_ ? queue_->suspendForNextStart() : 0; }

void Library::shutdown() {
  // Joined first, so no demonstration series is appended after the queue has shut down.
  demoBuilder_.join();
  if (queue_) queue_->shutdown();
}

}  // namespace library
