/*
 * Opens what the command line names. Each argument is sorted into a stored series UID, a file or
 * folder path, or neither. Paths go to OpenFromDisk for import. The first UID, given or imported,
 * is polled on the transfer queue every 100 ms until it is stored and no longer queued, importing
 * or fetching; it is then selected in the patient list. finish stops the timer and calls the
 * completion handler at most once, with an empty string on success or a problem.
 */
#include "screens/CommandLineOpening.h"

#include <algorithm>

#include "library/TransferQueue.h"
#include "model/StorageLayout.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "screens/OpenFromDisk.h"
#include "screens/PatientsViewController.h"
#include "viewer/DetailViewController.h"

namespace screens {

namespace {
constexpr int kPollMs = 100;
}

CommandLineOpening::Kind CommandLineOpening::kindOf(const std::string& argument,
                                                    const std::function<bool(const std::string&)>& isStoredSeries) {
  // The UID test comes first, so an argument that is both a stored series UID and an existing path
  // counts as a series.
  if (model::layout::isValidUID(argument) && isStoredSeries(argument)) return Kind::StoredSeries;
  if (!argument.empty() && (platform::fileExists(argument) || platform::isDirectory(argument))) return Kind::Path;
  return Kind::Nothing;
}

CommandLineOpening::CommandLineOpening(PatientsViewController* list) : QObject(list), list_(list) {
  poll_.setInterval(kPollMs);
  // The timer only runs once waitFor starts it.
  connect(&poll_, &QTimer::timeout, this, [this] { poll(); });
}

void CommandLineOpening::open(const QStringList& arguments, std::function<void(const QString&)> finished) {
  // A new open replaces any earlier handler.
  finished_ = std::move(finished);
  library::TransferQueue* queue = list_->transferQueue();
  if (!queue) return finish(tr("The library is not open."));
  const auto stored = [queue](const std::string& uid) { return queue->storedSeriesWithUID(uid) != nullptr; };
  std::vector<std::string> uids, paths;
  QStringList unknown;
  for (const QString& argument : arguments) {
    const std::string a = argument.toStdString();
    switch (kindOf(a, stored)) {
      case Kind::StoredSeries:
        uids.push_back(a);
        break;
      case Kind::Path:
        paths.push_back(a);
        break;
      case Kind::Nothing:
        unknown << argument;
        break;
    }
  }
  for (const QString& u : unknown) {
    platform::logf("command line: \"%s\" is neither a stored series nor a file or folder", u.toLocal8Bit().constData());
  }
  // A stored series named by its UID comes first; paths are read all the
  // same, to import what they hold.
  if (!paths.empty()) {
    // uids is captured by value. The handler does nothing when UIDs were given, because waitFor
    // below already waits for the first of them.
    list_->openFromDisk()->setOpenedHandler([this, uids](const OpenFromDisk::Opened& opened) {
      if (!uids.empty()) return;  // shown already
      if (opened.uids.empty()) return finish(opened.problem);
      waitFor(opened.uids);
    });
    // A refused open ends things only when no UID remains to show.
    if (!list_->openFromDisk()->open(paths, /*chooseSeries=*/false) && uids.empty())
      return finish(tr("Another opening is under way."));
  }
  if (!uids.empty()) return waitFor(uids);
  // With paths, finishing is left to the opened handler. Only when there are neither paths nor
  // UIDs are the unknown arguments reported here.
  if (paths.empty()) finish(tr("Neither a stored series nor a file or folder: %1").arg(unknown.join(", ")));
}

void CommandLineOpening::waitFor(std::vector<std::string> uids) {
  // Only the first UID is awaited and shown. Both callers pass a nonempty list.
  waiting_ = uids.front();
  // The immediate poll may finish at once and clear finished_. The timer then starts only if the
  // opening is still pending.
  poll();
  if (finished_) poll_.start();
}

void CommandLineOpening::poll() {
  library::TransferQueue* queue = list_->transferQueue();
  if (!queue) return finish(tr("The library is not open."));
  const auto series = queue->storedSeriesWithUID(waiting_);
  if (!series) {
    // Not handed to the store yet, or taken out again (a cancelled import).
    if (queue->isIdle()) finish(tr("Series %1 was not imported.").arg(QString::fromStdString(waiting_)));
    return;
  }
  if (const auto failure = queue->failureReason(series)) {
    return finish(tr("Transfer failed: %1").arg(QString::fromStdString(*failure)));
  }
  const auto waiting = queue->seriesQueue();
  // A series that is still queued, importing or being fetched is polled again at the next tick.
  if (std::find(waiting.begin(), waiting.end(), series) != waiting.end()) return;
  if (queue->isImporting(series) || queue->currentlyFetchingSeries() == series) return;
  // show fails while the row cannot be selected yet, so the next tick retries.
  if (show(series)) finish({});
}

bool CommandLineOpening::show(const std::shared_ptr<model::Series>& series) {
  // Reloading first gives a newly stored series its row.
  list_->reloadData();
  const int row = list_->rowOf(series);
  if (row < 0 || !list_->willSelectRow(row)) return false;  // still importing
  list_->didSelectRow(row);
  if (auto* detail = list_->detailViewController()) detail->focusImage();
  return true;
}

void CommandLineOpening::finish(const QString& problem) {
  poll_.stop();
  if (!finished_) return;
  // The handler is moved out and cleared before the call, so a nested finish or a later poll calls
  // nothing.
  const auto finished = std::move(finished_);
  finished_ = nullptr;
  if (!problem.isEmpty()) platform::logf("command line: %s", problem.toLocal8Bit().constData());
  finished(problem);
}

}  // namespace screens
