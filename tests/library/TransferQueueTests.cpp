// The transfer queue without a window: order, one import at a time, the
// download poll, failures, the start-up sweep, the cache limit, deletion and
// the viewer state of a series opened the first time.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "library/Housekeeping.h"
#include "model/ViewerState.h"
#include "platform/Log.h"
#include "tests/library/LibraryFixture.h"

namespace librarytest {
namespace {

using namespace std::chrono_literals;
using library::Housekeeping;
using library::TransferQueue;

// The base fixture as is: scratch documents folder, real store, and a queue whose retrieval copies
// staged files.
class TransferQueueTest : public LibraryTest {};

TEST_F(TransferQueueTest, SecondSeriesStartsAtTheFirstTickAfterTheFirstImportEnded) {
  auto first = stage("First^Patient", 4);
  auto second = stage("Second^Patient", 3);
  auto gate = makeGate();
  // The observer blocks the first series' import thread at its first progress report. The gate is
  // held by shared pointer, so the fixture can open it if the test fails.
  queue_->setProgressObserver([gate, target = first.series](const std::shared_ptr<model::Series>& s) {
    if (s == target) gate->wait();
  });
  // Each enabled state the queue reports is recorded, so the order of the false/true changes can
  // be checked at the end.
  auto buttonStates = std::make_shared<std::vector<bool>>();
  queue_->setAddButtonHandler([buttonStates](bool enabled) { buttonStates->push_back(enabled); });
  platform::LogCapture log;

  queue_->appendSeries(first.series);
  queue_->appendSeries(second.series);
  // One tick takes only the head of the queue; the second series keeps waiting.
  queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), first.series);
  EXPECT_FALSE(queue_->addButtonEnabled());
  EXPECT_EQ(queue_->seriesQueue(), std::vector<std::shared_ptr<model::Series>>{second.series});
  EXPECT_TRUE(log.contains("process series: First^Patient"));
  // The first series is in the store (and saved) before its import starts.
  EXPECT_EQ(storedNames(), std::vector<std::string>{"First^Patient"});
  {
    // A second StoreStack over the same store file sees only what was saved to disk, not the
    // context's unsaved changes.
    library::StoreStack reader(store_->storePath());
    ASSERT_TRUE(reader.managedObjectContext());
    const auto saved = reader.managedObjectContext()->fetchSeries();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front()->patientName(), "First^Patient");
    EXPECT_EQ(saved.front()->imageCount(), 4);
  }

  // The first import is now held inside its progress report.
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));
  // Ticks while the first import runs change nothing.
  for (int i = 0; i < 3; ++i) queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), first.series);
  EXPECT_EQ(queue_->seriesQueue().size(), 1u);

  gate->open();
  // Two recorded states (false, then true) mean the first import has ended and given the button
  // back.
  ASSERT_TRUE(pumpUntil([&] { return buttonStates->size() == 2; }));
  EXPECT_EQ(queue_->currentlyFetchingSeries(), nullptr);
  EXPECT_TRUE(queue_->addButtonEnabled());
  // Four images at four per image.
  EXPECT_EQ(first.series->downloadProgress(), 16);
  EXPECT_EQ(queue_->seriesQueue().size(), 1u) << "the second waits for the next tick";

  // The second series starts only at this tick, not when the first import ended.
  queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), second.series);
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(second.series->downloadProgress(), 12);
  // Newest first: each staged series gets a later time stamp (now plus the staging count in
  // seconds).
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Second^Patient", "First^Patient"}));
  // One false/true pair per import.
  EXPECT_EQ(*buttonStates, (std::vector<bool>{false, true, false, true}));
}

TEST_F(TransferQueueTest, TimerDrivesTheQueueAndStopsWhenResigningActive) {
  auto a = stage("Timer^A", 3);
  queue_->appendSeries(a.series);
  queue_->startSeriesTimer();
  // From here on no manual tick is made; the timer alone drives the queue.
  EXPECT_TRUE(queue_->isSeriesTimerActive());
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(a.series->downloadProgress(), 12);

  // With the timer stopped, the appended series must stay queued.
  queue_->stopSeriesTimer();
  auto b = stage("Timer^B", 3);
  queue_->appendSeries(b.series);
  // The main loop runs for 1.2 s with a predicate that never holds, so any tick the timer would
  // still fire had time to run.
  platform::runMainLoopUntil([] { return false; }, 1200ms);
  EXPECT_EQ(queue_->seriesQueue().size(), 1u) << "no tick while inactive";
  // Restarting the timer takes up the waiting series without a manual tick.
  queue_->startSeriesTimer();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(b.series->downloadProgress(), 12);
}

TEST_F(TransferQueueTest, FailedRetrievalShowsWhyAndTheQueueGoesOn) {
  auto failing = stage("Failing^Patient", 3);
  auto next = stage("Next^Patient", 3);
  // The failing series is told apart by address; every other series gets the normal staged copy.
  queue_->setRetrieval([this, target = failing.series](model::Series& s, const std::string& folder, std::stop_token) {
    if (&s == target.get()) return pacs::Outcome::failure("Could not connect to PACS at 127.0.0.1:1");
    return copyStaged(s, folder);
  });
  queue_->appendSeries(failing.series);
  queue_->appendSeries(next.series);
  queue_->processSeries();
  // The current series is cleared once the failed transfer has ended.
  ASSERT_TRUE(pumpUntil([&] { return queue_->currentlyFetchingSeries() == nullptr; }));
  EXPECT_EQ(queue_->failureReason(failing.series), "Could not connect to PACS at 127.0.0.1:1");
  EXPECT_TRUE(queue_->addButtonEnabled());
  // Progress stays below the 3 images, so the row cannot pass for complete.
  EXPECT_LT(failing.series->downloadProgress().value_or(0), 3) << "not left looking complete";
  EXPECT_FALSE(queue_->isImporting(failing.series));

  // The failure does not stop the queue: the next tick takes the following series.
  queue_->processSeries();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_FALSE(queue_->failureReason(next.series));
  EXPECT_EQ(next.series->downloadProgress(), 12);

  // The failed series can be deleted, folder and all.
  EXPECT_TRUE(queue_->deleteSeries(failing.series));
  // Deleting the series also clears its recorded failure.
  EXPECT_FALSE(queue_->failureReason(failing.series));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Next^Patient"});
  EXPECT_FALSE(platform::fileExists(folderOf(failing.series)));
}

TEST_F(TransferQueueTest, LatePollDoesNotTouchADeletedSeries) {
  auto failing = stage("Deleted^Patient", 3);
  queue_->setRetrieval([](model::Series&, const std::string&, std::stop_token) { return pacs::Outcome::failure("Association rejected"); });
  queue_->appendSeries(failing.series);
  queue_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return queue_->currentlyFetchingSeries() == nullptr; }));
  // The deletion is already saved, so any change the late poll makes would show in hasChanges.
  ASSERT_TRUE(queue_->deleteSeries(failing.series));
  ASSERT_FALSE(context_->hasChanges());
  const int progressBefore = failing.series->downloadProgress().value_or(0);

  // The poll scheduled by processSeries, and one more called late.
  queue_->updateCurrentSeriesDownloadState(failing.series);
  // The main loop runs for 700 ms so the poll that processSeries scheduled also fires after the
  // deletion.
  platform::runMainLoopUntil([] { return false; }, 700ms);
  // Neither poll changed the deleted record, left unsaved changes or made its folder again.
  EXPECT_EQ(failing.series->downloadProgress().value_or(0), progressBefore);
  EXPECT_FALSE(context_->hasChanges());
  EXPECT_TRUE(storedNames().empty());
  EXPECT_FALSE(platform::fileExists(folderOf(failing.series)));
  EXPECT_TRUE(queue_->isIdle());
}

TEST_F(TransferQueueTest, PollCountsArrivingFilesWhileTheRetrievalHoldsItsLock) {
  auto s = stage("Polled^Patient", 6);
  auto gate = makeGate();
  auto halfThere = std::make_shared<std::atomic<bool>>(false);
  // The retrieval copies three of six files, then blocks at the gate; the final copyStaged
  // overwrites those three and adds the rest.
  queue_->setRetrieval([this, gate, halfThere](model::Series& series, const std::string& folder, std::stop_token) {
    // Half the files arrive, then the PACS pauses (holding the store lock,
    // as a retrieval does).
    const auto& files = stagedByUID_[series.seriesInstanceUID().value_or("")];
    for (std::size_t i = 0; i < 3; ++i)
      std::filesystem::copy_file(files[i].first, folder + "CT." + files[i].second);
    *halfThere = true;
    gate->wait();
    return copyStaged(series, folder);
  });
  queue_->appendSeries(s.series);
  queue_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return halfThere->load(); }));
  const auto started = std::chrono::steady_clock::now();
  // liveProgress counts the files already in the folder; 5 s bounds the wait, so a poll that
  // blocked on the held lock would fail the test.
  ASSERT_TRUE(pumpUntil([&] { return queue_->liveProgress(s.series) == 3; }, 5s));
  // The main thread kept running: the poll did not wait for the store lock.
  queue_->updateCurrentSeriesDownloadState(s.series);
  // The direct poll returned within the same 5 s window.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Six images at four units each give 24; three arrived files give 3/24 = 0.125.
  EXPECT_FLOAT_EQ(queue_->liveProgressFraction(s.series).value_or(-1), 3.0f / 24.0f);
  EXPECT_EQ(s.series->downloadProgress(), 3) << "the record follows the arriving files";
  gate->open();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  // After the import, progress is 24 and the earlier poll value of 3 did not overwrite it.
  EXPECT_EQ(s.series->downloadProgress(), 24) << "a late poll never sets the counter back";
}

TEST_F(TransferQueueTest, StartupSweepDeletesRestartsOrLeaves) {
  // 50 images each: progress 30 (retrieval cut off), 120 (import cut off), 200 (complete).
  auto cutRetrieval = storeSeries("Cut^Retrieval", 50, 30);
  auto cutImport = storeSeries("Cut^Import", 50, 120, 0, 0, true);
  auto complete = storeSeries("Complete", 50, 200, 4096);
  // A raw file placed in the complete series' folder shows the sweep leaves a finished folder
  // untouched.
  const std::string marker = folderOf(complete) + "a_00000.raw";
  ASSERT_TRUE(platform::writeFileAtomically(marker, "xx", 2));

  // With N = 50, progress 30 (below N, no files) is deleted, 120 (between N and 4N, files present)
  // is restarted and 200 (4N) is left.
  const auto result = Housekeeping(*queue_).sweepUnfinishedImports();
  EXPECT_EQ(result.deleted, 1);
  EXPECT_EQ(result.restarted, 1);
  // A restarted import does not become the queue's current series.
  EXPECT_EQ(queue_->currentlyFetchingSeries(), nullptr);
  EXPECT_TRUE(queue_->addButtonEnabled());
  ASSERT_TRUE(queue_->waitUntilIdle(30s));

  EXPECT_TRUE(cutRetrieval->isDeleted());
  EXPECT_FALSE(platform::fileExists(folderOf(cutRetrieval)));
  // The restarted import runs to 4 × 50 = 200.
  EXPECT_EQ(cutImport->downloadProgress(), 200);
  EXPECT_EQ(complete->downloadProgress(), 200);
  EXPECT_EQ(complete->fileSize(), 4096);
  EXPECT_TRUE(platform::fileExists(marker));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Complete", "Cut^Import"}));
}

// Progress 4 with 4 images means the retrieval finished but the import did not, so the sweep
// restarts it while another import holds the queue.
TEST_F(TransferQueueTest, RestartedImportEndingDoesNotFreeTheQueue) {
  auto restarted = storeSeries("Restarted", 4, 4, 0, 0, true);  // retrieval done, import not
  auto queued = stage("Queued^Patient", 3);
  auto waiting = stage("Waiting^Patient", 3);
  auto gate = makeGate();
  queue_->setProgressObserver([gate, target = queued.series](const std::shared_ptr<model::Series>& s) {
    if (s == target) gate->wait();
  });
  queue_->appendSeries(queued.series);
  queue_->appendSeries(waiting.series);
  queue_->processSeries();
  // The queued series' import is held at the gate before the sweep runs.
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));

  Housekeeping(*queue_).sweepUnfinishedImports();
  ASSERT_TRUE(pumpUntil([&] { return !queue_->isImporting(restarted); }));
  // The restarted import finished on its own: 4 × 4 = 16.
  EXPECT_EQ(restarted->downloadProgress(), 16);
  // Its ending did not clear the queue's current series or re-enable the add button.
  EXPECT_EQ(queue_->currentlyFetchingSeries(), queued.series);
  EXPECT_FALSE(queue_->addButtonEnabled());
  // A tick while the held import runs must not start the waiting series.
  queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), queued.series) << "no second queue import";
  EXPECT_EQ(queue_->seriesQueue().size(), 1u);

  gate->open();
  ASSERT_TRUE(pumpUntil([&] { return queue_->currentlyFetchingSeries() == nullptr; }));
  // Only after the held import ends does a tick take the waiting series.
  queue_->processSeries();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(waiting.series->downloadProgress(), 12);
}

TEST_F(TransferQueueTest, RunningImportIsNeverRemoved) {
  const std::int64_t GiB = std::int64_t(1) << 30;
  // Oldest (300 s) and largest (3 GiB); progress 3 with files for 3 images, so the sweep restarts
  // its import.
  auto running = storeSeries("Running", 3, 3, 3 * GiB, 300, true);  // oldest, import to be restarted
  auto other = storeSeries("Other", 3, 12, 2 * GiB, 100);
  auto gate = makeGate();
  queue_->setProgressObserver([gate, target = running](const std::shared_ptr<model::Series>& s) {
    if (s == target) gate->wait();
  });
  Housekeeping(*queue_).sweepUnfinishedImports();
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));
  // A marker file written during the import shows whether anything removes the folder.
  ASSERT_TRUE(platform::writeFileAtomically(folderOf(running) + "keep", "k", 1));

  // Neither a deletion nor the cache limit takes the files of a running import.
  EXPECT_FALSE(queue_->deleteSeries(running));
  queue_->deleteSeriesData(running);
  EXPECT_TRUE(platform::fileExists(folderOf(running) + "keep"));

  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", 0);
  // Mode 0 with a 1 GiB limit against 5 GiB: the running series is skipped and the next oldest is
  // removed. 3 GiB are still above 1 GiB, yet the result is OpenSearch.
  d.setInteger("CacheSize", 1);
  EXPECT_EQ(Housekeeping(*queue_).applyCacheLimit(), Housekeeping::CacheLimit::OpenSearch);
  EXPECT_FALSE(running->isDeleted());
  EXPECT_TRUE(platform::fileExists(folderOf(running) + "keep"));
  EXPECT_TRUE(other->isDeleted()) << "the next oldest goes instead";

  gate->open();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  // The restarted import completes at 4 × 3 = 12.
  EXPECT_EQ(running->downloadProgress(), 12);
}

struct CacheCase {
  const char* name;
  int mode;
  int sizeGiB;
  // Sizes in GiB, converted to bytes when the records are stored.
  std::vector<double> seriesGiB;  // newest first
  Housekeeping::CacheLimit expected;
  // Expected survivors, in ascending index order.
  std::vector<int> remaining;  // indices into seriesGiB
};

class CacheLimitTest : public LibraryTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheLimitTest, AppliesTheLimit) {
  const CacheCase& c = GetParam();
  const double GiB = double(std::int64_t(1) << 30);
  std::vector<std::shared_ptr<model::Series>> all;
  for (std::size_t i = 0; i < c.seriesGiB.size(); ++i) {
    // Index i is i × 10 s old, so index 0 is the newest and the last index the oldest.
    all.push_back(storeSeries("S" + std::to_string(i), 3, 12, std::int64_t(c.seriesGiB[i] * GiB), int(i) * 10));
  }
  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", c.mode);
  d.setInteger("CacheSize", c.sizeGiB);
  EXPECT_EQ(Housekeeping(*queue_).applyCacheLimit(), c.expected);
  std::vector<int> remaining;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i]->isDeleted()) remaining.push_back(int(i));
    // The folder exists exactly when the record was not deleted.
    EXPECT_EQ(platform::fileExists(folderOf(all[i])), !all[i]->isDeleted());
  }
  EXPECT_EQ(remaining, c.remaining);
}

// Mode 0 removes the oldest until the total is at or under the limit; mode 1 removes nothing and
// reports LimitReached only when the total is over; mode 2 applies no limit; a negative size means
// no limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheLimitTest,
    ::testing::Values(
        // 5 GiB over 4: the two oldest (0.6 then 0.7 GiB) go; after the first, 4.4 GiB is still over.
        CacheCase{"OldestFirstUntilUnder", 0, 4, {3.7, 0.7, 0.6}, Housekeeping::CacheLimit::OpenSearch, {0}},
        CacheCase{"ExactlyAtTheLimit", 0, 4, {3.0, 1.0}, Housekeeping::CacheLimit::OpenSearch, {0, 1}},
        CacheCase{"RefuseWhenOver", 1, 4, {3.7, 0.7, 0.6}, Housekeeping::CacheLimit::LimitReached, {0, 1, 2}},
        CacheCase{"RefuseNotAtTheLimit", 1, 4, {4.0}, Housekeeping::CacheLimit::OpenSearch, {0}},
        CacheCase{"OtherModeNoLimit", 2, 1, {3.0, 2.0}, Housekeeping::CacheLimit::OpenSearch, {0, 1}},
        CacheCase{"EmptyLibrary", 1, 0, {}, Housekeeping::CacheLimit::OpenSearch, {}},
        CacheCase{"NegativeSizeIsNoLimit", 0, -1, {3.0}, Housekeeping::CacheLimit::OpenSearch, {0}}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST_F(TransferQueueTest, ViewerStateStartsAtTheMiddleAndIsKept) {
  auto s = storeSeries("Viewer", 3, 12);
  s->setImageAxialSizeX(512);
  s->setImageAxialSizeY(255);
  s->setImageAxialSizeZ(157);
  // Each index starts at half its size with integer division: Z 157 → 78 axial, X 512 → 256
  // sagittal, Y 255 → 127 coronal.
  queue_->createViewerStateIfNeededFor(s);
  const auto state = s->viewerState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sliceIndexAxial(), 78);
  EXPECT_EQ(state->sliceIndexSagittal(), 256);
  EXPECT_EQ(state->sliceIndexCoronal(), 127);
  // The new state lives in the queue's own context, so it is saved with the series.
  EXPECT_EQ(state->managedObjectContext(), context_.get());

  state->setSliceIndexAxial(3);
  // A second call keeps the existing state and the index the user moved it to.
  queue_->createViewerStateIfNeededFor(s);
  EXPECT_EQ(s->viewerState(), state);
  EXPECT_EQ(s->viewerState()->sliceIndexAxial(), 3);
  queue_->createViewerStateIfNeededFor(nullptr);  // nothing to do
}

TEST_F(TransferQueueTest, DeleteRefusesPathsOutsideTheLibrary) {
  auto s = storeSeries("Evil", 3, 12);
  const std::string victim = dir_->path() + "/victim";
  ASSERT_TRUE(platform::createDirectory(victim));
  // This UID would resolve to a folder two levels up, outside the library.
  s->setSeriesInstanceUID(std::string("../../victim"));
  // The record is still deleted (true), but the directory outside is left alone.
  EXPECT_TRUE(queue_->deleteSeries(s));
  EXPECT_TRUE(platform::isDirectory(victim));
  EXPECT_TRUE(storedNames().empty());
}

TEST_F(TransferQueueTest, AppendingFromAnotherThreadMeetsTheTimer) {
  // The demonstration builder appends from its own thread while ticks run.
  std::vector<StagedSeries> staged;
  for (int i = 0; i < 4; ++i) staged.push_back(stage("Race^" + std::to_string(i), 3, 4, 4));
  // The appender spaces its four appends by 5 ms, so they interleave with the ticks below.
  std::thread appender([&] {
    for (auto& s : staged) {
      queue_->appendSeries(s.series);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    queue_->processSeries();
    // Each round ticks by hand and runs the main loop for 10 ms, until all four records are stored
    // and the queue is idle or 60 s pass.
    platform::runMainLoopUntil([] { return false; }, 10ms);
    if (context_->fetchSeries().size() == staged.size() && queue_->isIdle()) break;
  }
  appender.join();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  // Every series imported fully at 4 × 3 = 12, none lost or doubled by the race.
  for (auto& s : staged) EXPECT_EQ(s.series->downloadProgress(), 12);
  EXPECT_EQ(context_->fetchSeries().size(), staged.size());
}

// ---- One record per series ----

TEST_F(TransferQueueTest, TheSameSeriesIsNeverQueuedTwice) {
  // A complete stored series whose UID is reused for a new record below.
  auto stored = storeSeries("Stored^Patient", 3, 12, 0, 0, true);
  // The same series picked again from a search: a new record, same UID.
  auto again = stage("Stored^Patient", 3);
  again.series->setSeriesInstanceUID(stored->seriesInstanceUID());
  auto waiting = stage("Waiting^Patient", 3);
  auto waitingAgain = stage("Waiting^Patient", 3);
  waitingAgain.series->setSeriesInstanceUID(waiting.uid);

  struct Case {
    const char* what;
    std::shared_ptr<model::Series> series;
    TransferQueue::Admission admission;
    std::shared_ptr<model::Series> existing;
  };
  // Order matters: the "new" case queues waiting.series, so the two cases after it meet an already
  // queued series and get that record back as existing.
  const Case cases[] = {
      {"in the library", again.series, TransferQueue::Admission::AlreadyInLibrary, stored},
      {"new", waiting.series, TransferQueue::Admission::Queued, nullptr},
      {"the same record twice", waiting.series, TransferQueue::Admission::AlreadyQueued, waiting.series},
      {"another record of a waiting series", waitingAgain.series, TransferQueue::Admission::AlreadyQueued,
       waiting.series},
  };
  for (const auto& c : cases) {
    const auto result = queue_->appendSeries(c.series);
    EXPECT_EQ(result.admission, c.admission) << c.what;
    EXPECT_EQ(result.existing, c.existing) << c.what;
  }
  // Of the four appends, only one series was queued.
  EXPECT_EQ(queue_->seriesQueue().size(), 1u);
  queue_->processSeries();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  // And once imported, it is in the library: a further pick is refused too.
  EXPECT_EQ(queue_->appendSeries(waitingAgain.series).admission, TransferQueue::Admission::AlreadyInLibrary);
  // Two records, the stored one and the imported waiting one; none of the duplicate records
  // entered the store.
  EXPECT_EQ(context_->fetchSeries().size(), 2u);
}

TEST_F(TransferQueueTest, DeletingOneOfTwoRecordsOfASeriesKeepsTheFilesTheOtherUses) {
  // A library from before duplicates were refused: two records, one folder.
  const std::int64_t GiB = std::int64_t(1) << 30;
  auto older = storeSeries("Twice", 3, 12, 3 * GiB, 300, true);
  auto newer = storeSeries("Twice", 3, 12, 3 * GiB, 100);
  // Both records now share one UID and so one folder; the save makes that the state on disk.
  newer->setSeriesInstanceUID(older->seriesInstanceUID());
  ASSERT_TRUE(context_->save());
  const std::string file = folderOf(older) + "a_00000.raw";
  ASSERT_TRUE(platform::writeFileAtomically(file, "xx", 2));

  // The cache limit removes the older record: the newer one's files stay.
  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", 0);
  // 6 GiB against 4: the older record (300 s) goes and the 3 GiB left are within the limit.
  d.setInteger("CacheSize", 4);
  EXPECT_EQ(Housekeeping(*queue_).applyCacheLimit(), Housekeeping::CacheLimit::OpenSearch);
  EXPECT_TRUE(older->isDeleted());
  // The shared folder stays because the newer record still uses it.
  EXPECT_TRUE(platform::fileExists(file));

  // The last record of the series takes its folder with it.
  EXPECT_TRUE(queue_->deleteSeries(newer));
  EXPECT_FALSE(platform::fileExists(folderOf(newer)));
}

// Re-picking a stored series that is not complete queues the stored record itself, not the new
// one, and only asks the PACS for files it lacks.
TEST_F(TransferQueueTest, ASeriesThatIsNotCompleteIsNotInTheLibraryAndIsTriedAgain) {
  // As earlier runs leave them: the retrieval failed (reason recorded), the
  // import was cut off with every file there, and a complete one.
  auto failed = storeSeries("Failed^Retrieval", 3, 2);
  failed->setImportFailure(std::string("The PACS did not answer within 2 s"));
  // Progress 5 with all files present: the import was cut off after the retrieval.
  auto cutOff = storeSeries("Cut^Off", 3, 5, 0, 0, true);
  auto complete = storeSeries("Complete", 3, 12);
  ASSERT_TRUE(context_->save());
  // Retrieval calls counted per patient name, to see what the transfer asked of the PACS.
  auto retrievals = std::make_shared<std::map<std::string, int>>();
  queue_->setRetrieval([this, retrievals](model::Series& s, const std::string& folder, std::stop_token) {
    (*retrievals)[s.patientName().value_or("")] += 1;
    return copyStaged(s, folder);
  });

  struct Case {
    std::shared_ptr<model::Series> stored;
    TransferQueue::Admission admission;
    int retrievals;  // what the transfer asks of the PACS
  };
  // The failed series is fetched once; the cut-off one is only imported from the files it has; the
  // complete one is refused.
  const Case cases[] = {
      {failed, TransferQueue::Admission::Queued, 1},
      {cutOff, TransferQueue::Admission::Queued, 0},  // its files are there already
      {complete, TransferQueue::Admission::AlreadyInLibrary, 0},
  };
  for (const auto& c : cases) {
    const std::string name = c.stored->patientName().value_or("");
    // Picked again: a new record of the same series.
    auto again = stage(name, 3);
    again.series->setSeriesInstanceUID(c.stored->seriesInstanceUID());
    const auto result = queue_->appendSeries(again.series);
    EXPECT_EQ(result.admission, c.admission) << name;
    EXPECT_EQ(result.existing, c.stored) << name << ": one record per series";
  }
  // Queuing again clears the shown failure.
  EXPECT_FALSE(queue_->failureReason(failed)) << "waiting to be tried again";
  // Picked once more while it waits: not twice.
  auto third = stage("Failed^Retrieval", 3);
  third.series->setSeriesInstanceUID(failed->seriesInstanceUID());
  EXPECT_EQ(queue_->appendSeries(third.series).admission, TransferQueue::Admission::AlreadyQueued);

  queue_->startSeriesTimer();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  for (const auto& c : cases) {
    const std::string name = c.stored->patientName().value_or("");
    // Each ends complete at 12, with no failure left in the queue or in the stored record.
    EXPECT_EQ(c.stored->downloadProgress(), 12) << name;
    EXPECT_FALSE(queue_->failureReason(c.stored)) << name;
    EXPECT_FALSE(c.stored->importFailure()) << name;
    EXPECT_EQ((*retrievals)[name], c.retrievals) << name;
  }
  // Still three records: each re-pick reused the stored one.
  EXPECT_EQ(context_->fetchSeries().size(), 3u);
  EXPECT_FALSE(queue_->retry(complete)) << "nothing to try again";
}

TEST_F(TransferQueueTest, AQuitThatResumesKeepsRunningAndWaitingTransfersForTheNextStart) {
  auto running = stage("Running^Patient", 6);
  auto waiting = stage("Waiting^Patient", 3);
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  // The running series' retrieval copies three files, then waits until the stop token is set (or
  // 30 s pass) and reports a cancellation.
  queue_->setRetrieval([this, arrived, target = running.series](model::Series& s, const std::string& folder,
                                                                std::stop_token stop) {
    if (&s != target.get()) return copyStaged(s, folder);
    // Half the files arrive, then the PACS is slow until the quit.
    const auto& files = stagedByUID_[s.seriesInstanceUID().value_or("")];
    for (std::size_t i = 0; i < 3; ++i) std::filesystem::copy_file(files[i].first, folder + "CT." + files[i].second);
    *arrived = true;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return pacs::Outcome::failure(pacs::OutcomeKind::Cancelled, "Transfer cancelled");
  });
  queue_->appendSeries(running.series);
  queue_->appendSeries(waiting.series);
  queue_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return arrived->load(); }));
  EXPECT_TRUE(queue_->hasTransfers());

  // Both the running and the waiting transfer are marked to resume at the next start.
  EXPECT_EQ(queue_->suspendForNextStart(), 2);
  // shutdown sets the stop token; the running retrieval returns Cancelled, but the record and its
  // files stay.
  queue_->shutdown();
  EXPECT_FALSE(queue_->hasTransfers());
  EXPECT_FALSE(running.series->isDeleted());
  EXPECT_TRUE(platform::fileExists(folderOf(running.series) + "CT." + running.files[0].second))
      << "the files that arrived stay";
  EXPECT_FALSE(queue_->failureReason(running.series)) << "paused is not failed";

  // The next start, with what the store file holds.
  const std::string storePath = store_->storePath();
  // The queue, context and store are released before the store file is opened again, as at a fresh
  // start.
  queue_.reset();
  context_.reset();
  store_.reset();
  library::StoreStack next(storePath);
  ASSERT_TRUE(next.managedObjectContext());
  auto nextQueue = TransferQueue::create(next.managedObjectContext());
  nextQueue->setRetrieval([this](model::Series& s, const std::string& folder, std::stop_token) { return copyStaged(s, folder); });
  const auto swept = Housekeeping(*nextQueue).sweepUnfinishedImports();
  // Both marked transfers are put back in the queue and none is deleted.
  EXPECT_EQ(swept.resumed, 2);
  EXPECT_EQ(swept.deleted, 0);
  const auto queued = nextQueue->seriesQueue();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->patientName(), "Running^Patient") << "in the order they were picked";
  EXPECT_EQ(queued[1]->patientName(), "Waiting^Patient");
  // wasResumed marks both queued series until they complete; the loop below shows it cleared
  // afterwards.
  for (const auto& s : queued) EXPECT_TRUE(nextQueue->wasResumed(s));

  nextQueue->startSeriesTimer();
  ASSERT_TRUE(nextQueue->waitUntilIdle(30s));
  for (const auto& s : next.managedObjectContext()->fetchSeries()) {
    // Each completes at four per image (24 and 12), and the resume mark is cleared.
    EXPECT_EQ(s->downloadProgress(), 4 * s->imageCount()) << s->patientName().value_or("");
    EXPECT_FALSE(s->transferToResume().value_or(false));
    EXPECT_FALSE(nextQueue->wasResumed(s));
  }
  EXPECT_EQ(next.managedObjectContext()->fetchSeries().size(), 2u);
  nextQueue->shutdown();
}

// ---- Cancel ----

TEST_F(TransferQueueTest, CancelDuringTheRetrievalRemovesFilesAndRecordAndTheQueueGoesOn) {
  auto cancelled = stage("Cancelled^Patient", 6);
  auto next = stage("Next^Patient", 3);
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  // Same slow retrieval as above, but ended by the cancel through the stop token.
  queue_->setRetrieval([this, arrived, target = cancelled.series](model::Series& s, const std::string& folder,
                                                                  std::stop_token stop) {
    if (&s != target.get()) return copyStaged(s, folder);
    // Half the files arrive, then the PACS is slow until the user cancels.
    const auto& files = stagedByUID_[s.seriesInstanceUID().value_or("")];
    for (std::size_t i = 0; i < 3; ++i) std::filesystem::copy_file(files[i].first, folder + "CT." + files[i].second);
    *arrived = true;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return pacs::Outcome::failure(pacs::OutcomeKind::Cancelled, "Transfer cancelled");
  });
  queue_->appendSeries(cancelled.series);
  queue_->appendSeries(next.series);
  queue_->startSeriesTimer();
  ASSERT_TRUE(pumpUntil([&] { return arrived->load(); }));
  // cancel returns true for the running transfer; the record and its folder are removed and the
  // deletion saved.
  EXPECT_TRUE(queue_->cancel(cancelled.series));
  ASSERT_TRUE(queue_->waitUntilIdle(30s));

  EXPECT_TRUE(cancelled.series->isDeleted());
  EXPECT_FALSE(platform::fileExists(folderOf(cancelled.series)));
  EXPECT_FALSE(queue_->failureReason(cancelled.series)) << "cancelled is not failed";
  EXPECT_EQ(next.series->downloadProgress(), 12);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Next^Patient"});
  EXPECT_FALSE(context_->hasChanges()) << "the deletion is saved";
  // A second cancel finds nothing and returns false.
  EXPECT_FALSE(queue_->cancel(cancelled.series)) << "nothing left to cancel";
}

TEST_F(TransferQueueTest, CancelDuringTheReslicingStopsAtTheNextStepAndLeavesNothing) {
  auto s = stage("Reslicing^Patient", 8);
  auto gate = makeGate();
  // Held at the first decoded image, after the retrieval.
  queue_->setProgressObserver([gate, target = s.series](const std::shared_ptr<model::Series>& x) {
    // With 8 images, progress 8 ends the retrieval; the gate holds the import at 9, after the
    // first image is decoded.
    if (x == target && x->downloadProgress() == 9) gate->wait();
  });
  queue_->appendSeries(s.series);
  queue_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));
  // The first axial file already exists, so the cancel must also remove written stacks.
  ASSERT_TRUE(platform::fileExists(folderOf(s.series) + "a_00000.raw"));
  EXPECT_TRUE(queue_->cancel(s.series));
  // The gate opens after the cancel, so the import sees it at its next step.
  gate->open();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_TRUE(s.series->isDeleted());
  EXPECT_FALSE(platform::fileExists(folderOf(s.series)));
  EXPECT_TRUE(storedNames().empty());
  EXPECT_TRUE(queue_->addButtonEnabled());
}

TEST_F(TransferQueueTest, CancelTakesAWaitingSeriesOutOfTheQueue) {
  auto a = stage("Waiting^A", 3);
  auto b = stage("Waiting^B", 3);
  queue_->appendSeries(a.series);
  queue_->appendSeries(b.series);
  // Cancelling waiting series needs no tick; nothing was stored since neither was ever processed.
  EXPECT_TRUE(queue_->cancel(a.series));
  EXPECT_EQ(queue_->seriesQueue(), std::vector<std::shared_ptr<model::Series>>{b.series});
  EXPECT_TRUE(queue_->cancel(b.series));
  EXPECT_TRUE(queue_->isIdle());
  EXPECT_TRUE(storedNames().empty());
}

TEST_F(TransferQueueTest, ShutdownDuringAnImportCancelsItJoinsAndLeavesAConsistentLibrary) {
  auto s = stage("Quitting^Patient", 8);
  auto decoding = std::make_shared<std::atomic<bool>>(false);
  queue_->setProgressObserver([decoding, target = s.series](const std::shared_ptr<model::Series>& x) {
    // Progress past 8 (the image count) means decoding has started; each report then sleeps 20 ms
    // so the shutdown meets a running import.
    if (x != target || x->downloadProgress().value_or(0) <= 8) return;
    *decoding = true;
    std::this_thread::sleep_for(20ms);  // slow enough for the quit to meet it
  });
  queue_->appendSeries(s.series);
  queue_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return decoding->load(); }));
  // shutdown returns with the import ended, its record deleted and its folder gone.
  queue_->shutdown();
  EXPECT_FALSE(queue_->isImporting(s.series));
  EXPECT_TRUE(s.series->isDeleted());
  EXPECT_FALSE(platform::fileExists(folderOf(s.series)));

  // What the next start finds: nothing half-made, nothing for the sweep.
  library::StoreStack next(store_->storePath());
  ASSERT_TRUE(next.managedObjectContext());
  // A fresh store over the same file finds no series at all.
  EXPECT_TRUE(next.managedObjectContext()->fetchSeries().empty());
  auto nextQueue = TransferQueue::create(next.managedObjectContext());
  const auto swept = Housekeeping(*nextQueue).sweepUnfinishedImports();
  // The sweep finds nothing to delete, restart or remove as an orphan.
  EXPECT_EQ(swept.deleted + swept.restarted + swept.orphansRemoved, 0);
}

// ---- Failures ----

TEST_F(TransferQueueTest, EveryKindOfFailureReachesTheRowsMessage) {
  using pacs::OutcomeKind;
  const std::pair<OutcomeKind, const char*> kinds[] = {
      {OutcomeKind::Network, "Could not connect to PACS at 127.0.0.1:1"},
      {OutcomeKind::Refused, "The PACS refused the retrieval: Move Destination Unknown"},
      {OutcomeKind::Timeout, "The PACS did not answer within 5 s"},
      {OutcomeKind::Disk, "Could not write the coronal stack"},
      {OutcomeKind::BadData, "None of the 3 images could be read"},
      {OutcomeKind::Failed, "Something else"},
  };
  std::vector<std::shared_ptr<model::Series>> series;
  // Outcomes are keyed by record address, the same identity the retrieval receives.
  std::map<model::Series*, pacs::Outcome> outcomes;
  for (const auto& [kind, message] : kinds) {
    auto staged = stage(std::string("Kind^") + message, 3);
    outcomes[staged.series.get()] = pacs::Outcome::failure(kind, message);
    series.push_back(staged.series);
    queue_->appendSeries(staged.series);
  }
  // The retrieval is set after the appends; no tick ran yet, so it is in place before any transfer
  // starts.
  queue_->setRetrieval([&outcomes](model::Series& s, const std::string&, std::stop_token) { return outcomes[&s]; });
  queue_->startSeriesTimer();
  ASSERT_TRUE(queue_->waitUntilIdle(60s));
  for (std::size_t i = 0; i < series.size(); ++i) {
    // Each kind's message reaches failureReason unchanged.
    EXPECT_EQ(queue_->failureReason(series[i]), std::string(kinds[i].second));
    EXPECT_FALSE(series[i]->isDeleted()) << "a failure is shown, not hidden";
  }
}

// ---- The start-up sweep ----

TEST_F(TransferQueueTest, SweepRetriesAnImportThatFailedAndKeptItsFiles) {
  // Progress 2N: retrieved, then writing the stacks failed (a full disk).
  auto failed = storeSeries("Failed^Reslice", 4, 8, 0, 0, true);
  // Progress 8 with 4 images is twice the image count: retrieved, then the stack writing failed.
  failed->setImportFailure(std::string("Could not write the coronal stack"));
  // Below N with a failure but its files kept (58 of 60 arrived, say).
  auto partial = storeSeries("Failed^Partial", 4, 3, 0, 0, true);
  partial->setImportFailure(std::string("Could not write the axial stack"));
  ASSERT_TRUE(context_->save());
  // Another run's queue: the failure is what the store remembers.
  EXPECT_EQ(queue_->failureReason(failed), "Could not write the coronal stack");

  // Both failed imports are restarted from their kept files; neither is deleted.
  const auto swept = Housekeeping(*queue_).sweepUnfinishedImports();
  EXPECT_EQ(swept.restarted, 2);
  EXPECT_EQ(swept.deleted, 0);
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  // Both complete at 4 × 4 = 16.
  EXPECT_EQ(failed->downloadProgress(), 16);
  EXPECT_EQ(partial->downloadProgress(), 16);
}

TEST_F(TransferQueueTest, SweepRemovesSeriesFoldersNoRecordOwns) {
  // A complete series with files, whose folder the sweep must keep.
  auto kept = storeSeries("Kept", 3, 12, 0, 0, true);
  // A kill before the first save: DICOM copies, no record.
  const std::string orphan = model::layout::seriesFolderPath("1.2.826.0.1.3680043.9.7104.99.1");
  ASSERT_TRUE(platform::createDirectory(orphan));
  ASSERT_TRUE(platform::writeFileAtomically(orphan + "CT.1.2.3", "dicm", 4));
  // Something that is not a series folder is not ours to judge.
  const std::string other = platform::documentsDirectory() + "/series/notes";
  ASSERT_TRUE(platform::createDirectory(other));

  const auto swept = Housekeeping(*queue_).sweepUnfinishedImports();
  // Only the orphan series folder is removed; the unrelated directory and the kept series' folder
  // stay.
  EXPECT_EQ(swept.orphansRemoved, 1);
  EXPECT_FALSE(platform::fileExists(orphan));
  EXPECT_TRUE(platform::isDirectory(other));
  EXPECT_TRUE(platform::isDirectory(folderOf(kept)));
}

}  // namespace
}  // namespace librarytest
