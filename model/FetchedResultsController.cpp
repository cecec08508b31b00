/*
 * Keeps a sorted snapshot of the context's series and turns each change notification from the
 * context into row changes for a delegate. performFetch takes the first snapshot and registers one
 * observer on the context. From then on, contextDidChange fetches again and matches old and new
 * rows by object identity. It reports deletes, inserts, moves and updates between the will-change
 * and did-change calls.
 */
#include "model/FetchedResultsController.h"

#include <algorithm>
#include <map>

#include "model/ManagedObjectContext.h"
#include "model/Series.h"

namespace model {

FetchedResultsController::FetchedResultsController(std::shared_ptr<ManagedObjectContext> context,
                                                   FetchRequest request, std::string cacheName)
    : context_(std::move(context)), request_(std::move(request)), cacheName_(std::move(cacheName)) {}

FetchedResultsController::~FetchedResultsController() {
  // The observer's callback captures this, so it must go with the controller. An ID of 0 means
  // none was registered, since the context hands out IDs from 1.
  if (observerID_) context_->removeChangeObserver(observerID_);
}

StoreOutcome FetchedResultsController::performFetch() {
  objects_ = context_->fetchSeries(request_.sortKey, request_.ascending);
  // A repeated fetch refreshes the snapshot without adding a second observer.
  if (!observerID_) {
    observerID_ = context_->addChangeObserver([this](const auto& changed) { contextDidChange(changed); });
  }
  return StoreOutcome::success();
}

std::shared_ptr<Series> FetchedResultsController::objectAtIndexPath(int row) const {
  if (row < 0 || row >= static_cast<int>(objects_.size())) return nullptr;
  return objects_[static_cast<size_t>(row)];
}

std::optional<int> FetchedResultsController::indexPathForObject(const std::shared_ptr<Series>& series) const {
  const auto it = std::find(objects_.begin(), objects_.end(), series);
  if (it == objects_.end()) return std::nullopt;
  return static_cast<int>(it - objects_.begin());
}

void FetchedResultsController::contextDidChange(const std::vector<std::shared_ptr<Series>>& changed) {
  auto next = context_->fetchSeries(request_.sortKey, request_.ascending);
  // Rows are keyed by object address, so a series counts as the same row only while the same
  // Series object is in both snapshots.
  std::map<const Series*, int> oldIndex, newIndex;
  for (size_t i = 0; i < objects_.size(); ++i) oldIndex[objects_[i].get()] = static_cast<int>(i);
  for (size_t i = 0; i < next.size(); ++i) newIndex[next[i].get()] = static_cast<int>(i);

  struct Change {
    std::shared_ptr<Series> object;
    std::optional<int> from, to;
    FetchedResultsChangeType type;
  };
  std::vector<Change> changes;
  for (const auto& s : objects_) {
    // A deleted series drops out of the refetch, because deleteObject removes it from the
    // context's list.
    if (!newIndex.count(s.get())) changes.push_back({s, oldIndex[s.get()], std::nullopt, FetchedResultsChangeType::Delete});
  }
  for (const auto& s : next) {
    if (!oldIndex.count(s.get())) changes.push_back({s, std::nullopt, newIndex[s.get()], FetchedResultsChangeType::Insert});
  }
  for (const auto& s : changed) {
    const auto o = oldIndex.find(s.get());
    const auto n = newIndex.find(s.get());
    // A changed series that was just inserted or deleted was already reported above.
    if (o == oldIndex.end() || n == newIndex.end()) continue;
    // A changed object whose place among the others moved is a move.
    const auto* before = o->second > 0 ? objects_[static_cast<size_t>(o->second - 1)].get() : nullptr;
    const auto* after = n->second > 0 ? next[static_cast<size_t>(n->second - 1)].get() : nullptr;
    // Old [A,B,C] with B changed and new [B,A,C]: B goes from 1 to 0 and is a Move. If B stays at
    // 1 with A still before it, it is an Update.
    const bool moved = o->second != n->second || before != after;
    changes.push_back({s, o->second, n->second, moved ? FetchedResultsChangeType::Move : FetchedResultsChangeType::Update});
  }
  objects_ = std::move(next);
  // The snapshot is replaced even with no delegate, so row lookups stay current.
  if (changes.empty() || !delegate_) return;
  delegate_->controllerWillChangeContent(*this);
  for (const auto& c : changes) delegate_->controllerDidChangeObject(*this, c.object, c.from, c.type, c.to);
  delegate_->controllerDidChangeContent(*this);
}

}  // namespace model
