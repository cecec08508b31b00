#include "library/Housekeeping.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "library/TransferQueue.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace library {

Housekeeping::SweepResult Housekeeping::sweepUnfinishedImports() {
  SweepResult result;
  std::vector<std::shared_ptr<model::Series>> toResume;
  for (const auto& series : queue_.managedObjectContext()->fetchSeries()) {
    if (queue_.isImporting(series) || queue_.isWaiting(series)) continue;
    const bool complete = model::isComplete(*series);
    // Fewer progress steps than images: not every image has arrived.
    const bool imagesMissing = series->downloadProgress().value_or(0) < series->imageCount();
    if (series->transferToResume().value_or(false) && !complete) {
      ++result.resumed;
      queue_.markResumed(series);
      if (imagesMissing) {
        toResume.push_back(series);  // its retrieval waits for its turn
      } else {
        series->setTransferToResume(false);
        queue_.restartImport(series);
      }
      continue;
    }
    // An import that failed and kept its files (a full disk, say) is tried
    // again, whatever its counter says.
    const bool failedWithFiles = series->importFailure().value_or("") != "" &&
                                 !platform::listRecursive(TransferQueue::getSeriesStoragePath(*series)).empty();
    if (!complete && failedWithFiles) {
      queue_.restartImport(series);
      ++result.restarted;
    } else if (imagesMissing) {
      // A recorded failure stays, with its reason, for the user to retry.
      if (series->importFailure().value_or("").empty() && queue_.deleteSeries(series)) ++result.deleted;
    } else if (!complete) {
      queue_.restartImport(series);
      ++result.restarted;
    }
  }
  // In the order they were picked.
  std::stable_sort(toResume.begin(), toResume.end(), [](const auto& a, const auto& b) {
    return a->timeStamp().value_or(model::Date{}) < b->timeStamp().value_or(model::Date{});
  });
  queue_.appendStored(toResume);
  if (result.resumed > 0) {
    platform::logf("%d transfers resumed", result.resumed);
    queue_.saveContext();
  }
  result.orphansRemoved = removeOrphanFolders();
  return result;
}

int Housekeeping::removeOrphanFolders() {
  std::set<std::string> owned;
  // By folder name: a text that is no UID names its folder by a hash.
  const auto folderName = [](const std::string& uid) { return model::layout::uidFileName(uid); };
  for (const auto& series : queue_.managedObjectContext()->fetchSeries())
    owned.insert(folderName(series->seriesInstanceUID().value_or("")));
  for (const auto& uid : queue_.uidsInUse()) owned.insert(folderName(uid));
  namespace fs = std::filesystem;
  const fs::path root = fs::path(model::layout::seriesFolderPath("x")).parent_path().parent_path();
  std::error_code ec;
  int removed = 0;
  std::vector<std::string> orphans;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only folders named as series folders are ours to judge.
    const bool seriesFolderName = model::layout::isValidUID(name) || model::layout::isHashedUIDName(name);
    if (!it->is_directory(ec) || !seriesFolderName || owned.count(name)) continue;
    orphans.push_back(name);
  }
  for (const auto& name : orphans) {
    platform::logf("removing series folder no record owns: %s", name.c_str());
    if (platform::removeItem((root / name).string())) ++removed;
  }
  return removed;
}

Housekeeping::CacheLimit Housekeeping::applyCacheLimit() {
  auto& defaults = platform::UserDefaults::standard();
  const long long mode = defaults.integerForKey("CacheMode");
  const long long size = defaults.integerForKey("CacheSize");
  const auto all = queue_.managedObjectContext()->fetchSeries("timeStamp", false);
  const auto bytesOf = [](const model::Series& s) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(s.fileSize().value_or(0), 0));
  };
  std::uint64_t total = 0;
  for (const auto& s : all) total += bytesOf(*s);
  const std::uint64_t limit = static_cast<std::uint64_t>(size) << 30;
  if (all.empty() || total <= limit) return CacheLimit::OpenSearch;
  if (mode == 1) return CacheLimit::LimitReached;
  if (mode == 0) {
    // Oldest first; a series whose import runs keeps its files.
    for (auto it = all.rbegin(); it != all.rend() && total > limit; ++it) {
      const std::uint64_t bytes = bytesOf(**it);
      if (!queue_.deleteSeries(*it)) continue;
      total -= std::min(total, bytes);
    }
  }
  return CacheLimit::OpenSearch;
}

}  // namespace library
