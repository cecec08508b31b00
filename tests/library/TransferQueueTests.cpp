// The transfer queue without a window: order, one import at a time, the
// download poll, failures, the start-up sweep, the cache limit, deletion and
// the viewer state of a series opened the first time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/ViewerState.h"
#include "platform/Log.h"
#include "tests/library/LibraryFixture.h"

namespace librarytest {
namespace {

using namespace std::chrono_literals;
using import::TransferQueue;

class TransferQueueTest : public LibraryTest {};

TEST_F(TransferQueueTest, SecondSeriesStartsAtTheFirstTickAfterTheFirstImportEnded) {
  auto first = stage("First^Patient", 4);
  auto second = stage("Second^Patient", 3);
  auto gate = makeGate();
  queue_->setProgressObserver([gate, target = first.series](const std::shared_ptr<model::Series>& s) {
    if (s == target) gate->wait();
  });
  auto buttonStates = std::make_shared<std::vector<bool>>();
  queue_->setAddButtonHandler([buttonStates](bool enabled) { buttonStates->push_back(enabled); });
  platform::LogCapture log;

  queue_->appendSeries(first.series);
  queue_->appendSeries(second.series);
  queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), first.series);
  EXPECT_FALSE(queue_->addButtonEnabled());
  EXPECT_EQ(queue_->seriesQueue(), std::vector<std::shared_ptr<model::Series>>{second.series});
  EXPECT_TRUE(log.contains("process series: First^Patient"));
  // The first series is in the store (and saved) before its import starts.
  EXPECT_EQ(storedNames(), std::vector<std::string>{"First^Patient"});
  {
    app::StoreStack reader(store_->storePath());
    ASSERT_TRUE(reader.managedObjectContext());
    const auto saved = reader.managedObjectContext()->fetchSeries();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front()->patientName(), "First^Patient");
    EXPECT_EQ(saved.front()->imageCount(), 4);
  }

  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));
  // Ticks while the first import runs change nothing.
  for (int i = 0; i < 3; ++i) queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), first.series);
  EXPECT_EQ(queue_->seriesQueue().size(), 1u);

  gate->open();
  ASSERT_TRUE(pumpUntil([&] { return buttonStates->size() == 2; }));
  EXPECT_EQ(queue_->currentlyFetchingSeries(), nullptr);
  EXPECT_TRUE(queue_->addButtonEnabled());
  EXPECT_EQ(first.series->downloadProgress(), 16);
  EXPECT_EQ(queue_->seriesQueue().size(), 1u) << "the second waits for the next tick";

  queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), second.series);
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(second.series->downloadProgress(), 12);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Second^Patient", "First^Patient"}));
  EXPECT_EQ(*buttonStates, (std::vector<bool>{false, true, false, true}));
}

TEST_F(TransferQueueTest, TimerDrivesTheQueueAndStopsWhenResigningActive) {
  auto a = stage("Timer^A", 3);
  queue_->appendSeries(a.series);
  queue_->startSeriesTimer();
  EXPECT_TRUE(queue_->isSeriesTimerActive());
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(a.series->downloadProgress(), 12);

  queue_->stopSeriesTimer();
  auto b = stage("Timer^B", 3);
  queue_->appendSeries(b.series);
  platform::runMainLoopUntil([] { return false; }, 1200ms);
  EXPECT_EQ(queue_->seriesQueue().size(), 1u) << "no tick while inactive";
  queue_->startSeriesTimer();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(b.series->downloadProgress(), 12);
}

TEST_F(TransferQueueTest, FailedRetrievalShowsWhyAndTheQueueGoesOn) {
  auto failing = stage("Failing^Patient", 3);
  auto next = stage("Next^Patient", 3);
  queue_->setRetrieval([this, target = failing.series](model::Series& s, const std::string& folder, std::stop_token) {
    if (&s == target.get()) return pacs::Outcome::failure("Could not connect to PACS at 127.0.0.1:1");
    return copyStaged(s, folder);
  });
  queue_->appendSeries(failing.series);
  queue_->appendSeries(next.series);
  queue_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return queue_->currentlyFetchingSeries() == nullptr; }));
  EXPECT_EQ(queue_->failureReason(failing.series), "Could not connect to PACS at 127.0.0.1:1");
  EXPECT_TRUE(queue_->addButtonEnabled());
  EXPECT_LT(failing.series->downloadProgress().value_or(0), 3) << "not left looking complete";
  EXPECT_FALSE(queue_->isImporting(failing.series));

  queue_->processSeries();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_FALSE(queue_->failureReason(next.series));
  EXPECT_EQ(next.series->downloadProgress(), 12);

  // The failed series can be deleted, folder and all.
  EXPECT_TRUE(queue_->deleteSeries(failing.series));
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
  ASSERT_TRUE(queue_->deleteSeries(failing.series));
  ASSERT_FALSE(context_->hasChanges());
  const int progressBefore = failing.series->downloadProgress().value_or(0);

  // The poll scheduled by processSeries, and one more called late.
  queue_->updateCurrentSeriesDownloadState(failing.series);
  platform::runMainLoopUntil([] { return false; }, 700ms);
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
  ASSERT_TRUE(pumpUntil([&] { return queue_->liveProgress(s.series) == 3; }, 5s));
  // The main thread kept running: the poll did not wait for the store lock.
  queue_->updateCurrentSeriesDownloadState(s.series);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FLOAT_EQ(queue_->liveProgressFraction(s.series).value_or(-1), 3.0f / 24.0f);
  EXPECT_EQ(s.series->downloadProgress(), 3) << "the record follows the arriving files";
  gate->open();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(s.series->downloadProgress(), 24) << "a late poll never sets the counter back";
}

TEST_F(TransferQueueTest, StartupSweepDeletesRestartsOrLeaves) {
  // 50 images each: progress 30 (retrieval cut off), 120 (import cut off), 200 (complete).
  auto cutRetrieval = storeSeries("Cut^Retrieval", 50, 30);
  auto cutImport = storeSeries("Cut^Import", 50, 120, 0, 0, true);
  auto complete = storeSeries("Complete", 50, 200, 4096);
  const std::string marker = folderOf(complete) + "a_00000.raw";
  ASSERT_TRUE(platform::writeFileAtomically(marker, "xx", 2));

  const auto result = queue_->sweepUnfinishedImports();
  EXPECT_EQ(result.deleted, 1);
  EXPECT_EQ(result.restarted, 1);
  // A restarted import does not become the queue's current series.
  EXPECT_EQ(queue_->currentlyFetchingSeries(), nullptr);
  EXPECT_TRUE(queue_->addButtonEnabled());
  ASSERT_TRUE(queue_->waitUntilIdle(30s));

  EXPECT_TRUE(cutRetrieval->isDeleted());
  EXPECT_FALSE(platform::fileExists(folderOf(cutRetrieval)));
  EXPECT_EQ(cutImport->downloadProgress(), 200);
  EXPECT_EQ(complete->downloadProgress(), 200);
  EXPECT_EQ(complete->fileSize(), 4096);
  EXPECT_TRUE(platform::fileExists(marker));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Complete", "Cut^Import"}));
}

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
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));

  queue_->sweepUnfinishedImports();
  ASSERT_TRUE(pumpUntil([&] { return !queue_->isImporting(restarted); }));
  EXPECT_EQ(restarted->downloadProgress(), 16);
  EXPECT_EQ(queue_->currentlyFetchingSeries(), queued.series);
  EXPECT_FALSE(queue_->addButtonEnabled());
  queue_->processSeries();
  EXPECT_EQ(queue_->currentlyFetchingSeries(), queued.series) << "no second queue import";
  EXPECT_EQ(queue_->seriesQueue().size(), 1u);

  gate->open();
  ASSERT_TRUE(pumpUntil([&] { return queue_->currentlyFetchingSeries() == nullptr; }));
  queue_->processSeries();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(waiting.series->downloadProgress(), 12);
}

TEST_F(TransferQueueTest, RunningImportIsNeverRemoved) {
  const std::int64_t GiB = std::int64_t(1) << 30;
  auto running = storeSeries("Running", 3, 3, 3 * GiB, 300, true);  // oldest, import to be restarted
  auto other = storeSeries("Other", 3, 12, 2 * GiB, 100);
  auto gate = makeGate();
  queue_->setProgressObserver([gate, target = running](const std::shared_ptr<model::Series>& s) {
    if (s == target) gate->wait();
  });
  queue_->sweepUnfinishedImports();
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));
  ASSERT_TRUE(platform::writeFileAtomically(folderOf(running) + "keep", "k", 1));

  // Neither a deletion nor the cache limit takes the files of a running import.
  EXPECT_FALSE(queue_->deleteSeries(running));
  queue_->deleteSeriesData(running);
  EXPECT_TRUE(platform::fileExists(folderOf(running) + "keep"));

  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", 0);
  d.setInteger("CacheSize", 1);
  EXPECT_EQ(queue_->applyCacheLimit(), TransferQueue::CacheLimit::OpenSearch);
  EXPECT_FALSE(running->isDeleted());
  EXPECT_TRUE(platform::fileExists(folderOf(running) + "keep"));
  EXPECT_TRUE(other->isDeleted()) << "the next oldest goes instead";

  gate->open();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(running->downloadProgress(), 12);
}

struct CacheCase {
  const char* name;
  int mode;
  int sizeGiB;
  std::vector<double> seriesGiB;  // newest first
  TransferQueue::CacheLimit expected;
  std::vector<int> remaining;  // indices into seriesGiB
};

class CacheLimitTest : public LibraryTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheLimitTest, AppliesTheLimit) {
  const CacheCase& c = GetParam();
  const double GiB = double(std::int64_t(1) << 30);
  std::vector<std::shared_ptr<model::Series>> all;
  for (std::size_t i = 0; i < c.seriesGiB.size(); ++i) {
    all.push_back(storeSeries("S" + std::to_string(i), 3, 12, std::int64_t(c.seriesGiB[i] * GiB), int(i) * 10));
  }
  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", c.mode);
  d.setInteger("CacheSize", c.sizeGiB);
  EXPECT_EQ(queue_->applyCacheLimit(), c.expected);
  std::vector<int> remaining;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i]->isDeleted()) remaining.push_back(int(i));
    EXPECT_EQ(platform::fileExists(folderOf(all[i])), !all[i]->isDeleted());
  }
  EXPECT_EQ(remaining, c.remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheLimitTest,
    ::testing::Values(
        // 5 GiB over 4: the two oldest (0.6 then 0.7 GiB) go; after the first, 4.4 GiB is still over.
        CacheCase{"OldestFirstUntilUnder", 0, 4, {3.7, 0.7, 0.6}, TransferQueue::CacheLimit::OpenSearch, {0}},
        CacheCase{"ExactlyAtTheLimit", 0, 4, {3.0, 1.0}, TransferQueue::CacheLimit::OpenSearch, {0, 1}},
        CacheCase{"RefuseWhenOver", 1, 4, {3.7, 0.7, 0.6}, TransferQueue::CacheLimit::LimitReached, {0, 1, 2}},
        CacheCase{"RefuseNotAtTheLimit", 1, 4, {4.0}, TransferQueue::CacheLimit::OpenSearch, {0}},
        CacheCase{"OtherModeNoLimit", 2, 1, {3.0, 2.0}, TransferQueue::CacheLimit::OpenSearch, {0, 1}},
        CacheCase{"EmptyLibrary", 1, 0, {}, TransferQueue::CacheLimit::OpenSearch, {}},
        CacheCase{"NegativeSizeIsNoLimit", 0, -1, {3.0}, TransferQueue::CacheLimit::OpenSearch, {0}}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST_F(TransferQueueTest, ViewerStateStartsAtTheMiddleAndIsKept) {
  auto s = storeSeries("Viewer", 3, 12);
  s->setImageAxialSizeX(512);
  s->setImageAxialSizeY(255);
  s->setImageAxialSizeZ(157);
  queue_->createViewerStateIfNeededFor(s);
  const auto state = s->viewerState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sliceIndexAxial(), 78);
  EXPECT_EQ(state->sliceIndexSagittal(), 256);
  EXPECT_EQ(state->sliceIndexCoronal(), 127);
  EXPECT_EQ(state->managedObjectContext(), context_.get());

  state->setSliceIndexAxial(3);
  queue_->createViewerStateIfNeededFor(s);
  EXPECT_EQ(s->viewerState(), state);
  EXPECT_EQ(s->viewerState()->sliceIndexAxial(), 3);
  queue_->createViewerStateIfNeededFor(nullptr);  // nothing to do
}

TEST_F(TransferQueueTest, DeleteRefusesPathsOutsideTheLibrary) {
  auto s = storeSeries("Evil", 3, 12);
  const std::string victim = dir_->path() + "/victim";
  ASSERT_TRUE(platform::createDirectory(victim));
  s->setSeriesInstanceUID(std::string("../../victim"));
  EXPECT_TRUE(queue_->deleteSeries(s));
  EXPECT_TRUE(platform::isDirectory(victim));
  EXPECT_TRUE(storedNames().empty());
}

TEST_F(TransferQueueTest, AppendingFromAnotherThreadMeetsTheTimer) {
  // The demonstration builder appends from its own thread while ticks run.
  std::vector<StagedSeries> staged;
  for (int i = 0; i < 4; ++i) staged.push_back(stage("Race^" + std::to_string(i), 3, 4, 4));
  std::thread appender([&] {
    for (auto& s : staged) {
      queue_->appendSeries(s.series);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    queue_->processSeries();
    platform::runMainLoopUntil([] { return false; }, 10ms);
    if (context_->fetchSeries().size() == staged.size() && queue_->isIdle()) break;
  }
  appender.join();
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  for (auto& s : staged) EXPECT_EQ(s.series->downloadProgress(), 12);
  EXPECT_EQ(context_->fetchSeries().size(), staged.size());
}

}  // namespace
}  // namespace librarytest
