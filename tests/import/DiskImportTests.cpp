// Series found on disk go into the library through the transfer queue, as a
// series chosen from a search does: copied first (the source may go away),
// then imported; never twice; and a cancelled copy leaves nothing behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <chrono>
#include <functional>
#include <filesystem>

#include "library/StoreStack.h"
#include "import/DiskImport.h"
#include "library/TransferQueue.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "tests/import/DiskTestSupport.h"
#include "tests/import/ImportTestSupport.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a scratch folder holding its own documents directory, a fresh store stack with
// its context, a transfer queue bound to that context, and a patient folder written under "stick"
// that the tests scan as their source.
class DiskImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The documents directory is set before the store stack and the queue are built, so anything
    // placed under it stays inside this test's scratch folder.
    platform::setDocumentsDirectory(dir_.path() + "/Documents");
    platform::createDirectory(platform::documentsDirectory());
    store_ = std::make_unique<library::StoreStack>();
    context_ = store_->managedObjectContext();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests below can assume a
    // live context.
    ASSERT_TRUE(context_);
    queue_ = library::TransferQueue::create(context_);
    source_ = dir_.path() + "/stick";
    expected_ = disktest::writePatientFolder(source_);
  }
  void TearDown() override {
    // Waits for any queue work still running before the members, the scratch folder among them,
    // are destroyed.
    if (queue_) queue_->waitUntilIdle(60s);
  }

  // Runs the queue until every series handed to it is imported.
  void drainQueue() {
    // At most 20 rounds, so a queue that never empties ends the loop instead of hanging; each
    // round starts processing and pumps the main loop until no series is being fetched.
    for (int i = 0; i < 20 && !queue_->seriesQueue().empty(); ++i) {
      queue_->processSeries();
      // runMainLoopUntil gives false when the 60 seconds pass first, which fails the test here.
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return !queue_->currentlyFetchingSeries(); }, 60s));
    }
    ASSERT_TRUE(queue_->waitUntilIdle(60s));
  }

  testsupport::ScratchDir dir_{"disk-import"};
  std::unique_ptr<library::StoreStack> store_;
  std::shared_ptr<model::ManagedObjectContext> context_;
  std::shared_ptr<library::TransferQueue> queue_;
  std::string source_;
  std::vector<disktest::SeriesOnDisk> expected_;
};

TEST_F(DiskImportTest, ChosenSeriesAreCopiedThenImportedThroughTheQueueEvenWhenTheSourceIsGone) {
  auto scan = import::DiskScan().scan({source_});
  ASSERT_TRUE(scan.outcome) << scan.outcome.message;
  int lastCopied = 0, total = 0;
  // The callback is told how many files are copied so far and how many there are in all; the last
  // call leaves the totals.
  const auto results = import::DiskImport(queue_).run(scan.series, {}, [&](int copied, int all) {
    lastCopied = copied;
    total = all;
  });
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(r.result, import::DiskImport::Result::Queued) << import::describe(r);
  // The three series of the patient folder hold 12 image files together, and every one is copied
  // before run returns.
  EXPECT_EQ(lastCopied, 12);
  EXPECT_EQ(total, 12);
  // Nothing is imported yet: the three series only wait in the queue until it is drained.
  EXPECT_EQ(queue_->seriesQueue().size(), 3u);

  // The stick is pulled out before the queue gets to the series.
  fs::remove_all(source_);
  // The source is already gone here, so the import can only have read the library's own copies.
  drainQueue();

  const auto stored = context_->fetchSeries();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& s : stored) {
    const int n = s->imageCount();
    // A finished import leaves the progress at four times the image count; the demonstration
    // spine, for example, goes from 80 to 320.
    EXPECT_EQ(s->downloadProgress().value_or(0), 4 * n) << *s->seriesInstanceUID();
    EXPECT_FALSE(queue_->failureReason(s)) << queue_->failureReason(s).value_or("");
    EXPECT_TRUE(s->previewImage().has_value());
    const std::string folder = model::layout::seriesFolderPath(*s->seriesInstanceUID());
    EXPECT_TRUE(fs::exists(model::layout::sliceFilePath(folder, "a_", n - 1)));
    EXPECT_TRUE(fs::exists(model::layout::sliceFilePath(folder, "c_", 0)));
  }
}

TEST_F(DiskImportTest, ASeriesAlreadyInTheLibraryOrInTheQueueIsNotImportedTwice) {
  auto scan = import::DiskScan().scan({source_});
  ASSERT_TRUE(scan.outcome);
  import::DiskImport disk(queue_);
  // One series imported earlier, one waiting in the queue.
  ASSERT_EQ(disk.run({scan.series[0]})[0].result, import::DiskImport::Result::Queued);
  drainQueue();
  ASSERT_EQ(disk.run({scan.series[1]})[0].result, import::DiskImport::Result::Queued);
  // isKnown covers both cases, a series stored in the library and one still waiting in the queue;
  // the third series is in neither.
  EXPECT_TRUE(disk.isKnown(scan.series[0].seriesInstanceUID));
  EXPECT_TRUE(disk.isKnown(scan.series[1].seriesInstanceUID));
  EXPECT_FALSE(disk.isKnown(scan.series[2].seriesInstanceUID));

  const auto results = disk.run(scan.series);
  ASSERT_EQ(results.size(), 3u);
  // The series that is only queued gets the same answer as the imported one.
  EXPECT_EQ(results[0].result, import::DiskImport::Result::AlreadyInLibrary);
  EXPECT_EQ(results[1].result, import::DiskImport::Result::AlreadyInLibrary);
  EXPECT_EQ(results[2].result, import::DiskImport::Result::Queued);
  EXPECT_EQ(import::describe(results[0]), "already in the library");
  drainQueue();
  EXPECT_EQ(context_->fetchSeries().size(), 3u);
  EXPECT_TRUE(queue_->storedSeriesWithUID(scan.series[0].seriesInstanceUID));
}

// The same series can reach the queue while its files are being copied (a
// search's pick, a second drop): it is then not queued a second time.
TEST_F(DiskImportTest, ASeriesQueuedWhileItsFilesAreCopiedIsNotQueuedAgain) {
  auto scan = import::DiskScan().scan({source_});
  ASSERT_TRUE(scan.outcome);
  // A separate Series object with the UID of the first found series, standing for a pick from a
  // search.
  auto meanwhile = model::Series::create();
  meanwhile->setSeriesInstanceUID(scan.series[0].seriesInstanceUID);
  const auto results = import::DiskImport(queue_).run({scan.series[0]}, {}, [&](int copied, int) {
    // After the first file is copied, and before the copy finishes, the other object enters the
    // queue directly.
    if (copied == 1) {
      ASSERT_EQ(queue_->appendSeries(meanwhile).admission, library::TransferQueue::Admission::Queued);
    }
  });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, import::DiskImport::Result::AlreadyInLibrary) << import::describe(results[0]);
  // The result points at the object already in the queue rather than at a new one, and the queue
  // holds that object alone.
  EXPECT_EQ(results[0].series, meanwhile);
  EXPECT_EQ(queue_->seriesQueue(), std::vector<std::shared_ptr<model::Series>>{meanwhile});
  // Cancelling it leaves the queue empty, so TearDown has nothing to wait for.
  EXPECT_TRUE(queue_->cancel(meanwhile));
}

// The disk fills just as the library is saved: the copies made for the
// series do not stay behind without a record, and the series says why.
TEST_F(DiskImportTest, ASaveThatFailsLeavesNeitherCopiesNorRecord) {
  auto scan = import::DiskScan().scan({source_});
  ASSERT_TRUE(scan.outcome) << scan.outcome.message;
  {
    // What SQLite answers on a full disk, from the real store file.
    sqlite3* raw = nullptr;
    // A separate connection to the store file adds a trigger that aborts every insert into Series
    // with SQLite's full-disk message; the connection is closed at the end of this block, before
    // the import starts.
    ASSERT_EQ(sqlite3_open(store_->storePath().c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TRIGGER full BEFORE INSERT ON Series BEGIN "
                                "SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const auto results = import::DiskImport(queue_).run({scan.series.front()});
  ASSERT_EQ(results.size(), 1u);
  // Copying and queueing still succeed; the failure only comes when the queue saves the library.
  ASSERT_EQ(results[0].result, import::DiskImport::Result::Queued) << results[0].outcome.message;
  EXPECT_TRUE(fs::exists(model::layout::seriesFolderPath(results[0].uid)));  // copied, waiting
  drainQueue();
  // After the failed save, the series carries the failure reason, its copied folder is removed, no
  // series is stored, and the context keeps no unsaved changes.
  EXPECT_EQ(queue_->failureReason(results[0].series).value_or(""), "Could not save the library");
  EXPECT_FALSE(fs::exists(model::layout::seriesFolderPath(results[0].uid)));
  EXPECT_TRUE(context_->fetchSeries().empty());
  EXPECT_FALSE(context_->hasChanges());
}

TEST_F(DiskImportTest, ACancelledCopyLeavesNoFolderAndNothingQueued) {
  auto scan = import::DiskScan().scan({source_});
  ASSERT_TRUE(scan.outcome);
  std::stop_source stop;
  // The token is stopped once two files are copied, while the first series is still being copied.
  const auto results = import::DiskImport(queue_).run(scan.series, stop.get_token(), [&](int copied, int) {
    if (copied == 2) stop.request_stop();
  });
  ASSERT_EQ(results.size(), 3u);
  // Every series reports Cancelled, also those whose copying had not started, and none of their
  // folders is left.
  for (const auto& r : results) EXPECT_EQ(r.result, import::DiskImport::Result::Cancelled) << import::describe(r);
  EXPECT_TRUE(queue_->seriesQueue().empty());
  for (const auto& s : scan.series)
    EXPECT_FALSE(fs::exists(model::layout::seriesFolderPath(s.seriesInstanceUID))) << s.seriesInstanceUID;
  EXPECT_TRUE(context_->fetchSeries().empty());
}

TEST_F(DiskImportTest, TheLibrarysCopiesAreFilesOfTheirOwnAndTheOriginalsStayAsTheyWere) {
  auto scan = import::DiskScan().scan({source_});
  ASSERT_TRUE(scan.outcome);
  ASSERT_FALSE(scan.series.empty());
  const import::FoundSeries& found = scan.series.front();
  // A write-protected original, as on a disc.
  fs::permissions(found.files.front().path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto results = import::DiskImport(queue_).run({found});
  ASSERT_EQ(results.front().result, import::DiskImport::Result::Queued) << import::describe(results.front());

  for (const import::FoundFile& file : found.files) {
    const std::string copy =
        model::layout::seriesFolderPath(found.seriesInstanceUID) + model::layout::dicomFileName(found.modality, file.sopInstanceUID);
    const auto original = platform::readFile(file.path);
    ASSERT_TRUE(original) << file.path;
    EXPECT_EQ(platform::readFile(copy), original) << copy;
    // Equal bytes alone would also fit a hard link; a link count of one on the original and
    // non-equivalent paths show that the copy is a separate file.
    EXPECT_FALSE(fs::equivalent(copy, file.path)) << "a link, not a copy: " << copy;
    EXPECT_EQ(fs::hard_link_count(file.path), 1u) << file.path;
    // A later write to the library's file leaves the original alone.
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(copy, 16);
    EXPECT_EQ(platform::readFile(file.path), original) << file.path;
  }
  EXPECT_TRUE(queue_->cancel(results.front().series));
}

TEST_F(DiskImportTest, ASeriesFromADicomDirAndFromAZipIsImportedLikeOneFromAFolder) {
  // The helper makes a medium from the source folder with a DICOMDIR at its top, and gives back
  // the DICOMDIR's path.
  const std::string dicomdir = disktest::makeDicomDirMedium(source_, dir_.path() + "/cd");
  const std::string zip = dir_.path() + "/download.zip";
  disktest::makeZip(source_, zip);
  import::DiskImport disk(queue_);
  // The MR series from the CD, the CT series from the archive.
  auto fromCD = import::DiskScan().scan({dicomdir});
  ASSERT_TRUE(fromCD.outcome) << fromCD.outcome.message;
  std::vector<import::FoundSeries> mr;
  for (const auto& s : fromCD.series)
    if (s.modality == "MR") mr.push_back(s);
  ASSERT_EQ(mr.size(), 1u);
  EXPECT_EQ(disk.run(mr)[0].result, import::DiskImport::Result::Queued);
  {
    auto fromZip = import::DiskScan().scan({zip});
    ASSERT_TRUE(fromZip.outcome) << fromZip.outcome.message;
    // The archive holds all three series; the MR series, already queued from the CD, is not queued
    // again, which leaves two.
    const auto results = disk.run(fromZip.series);
    int queued = 0;
    for (const auto& r : results) queued += r.result == import::DiskImport::Result::Queued;
    EXPECT_EQ(queued, 2) << "the MR series is already queued";
  }  // the extraction folder goes here, before the queue starts
  drainQueue();
  const auto stored = context_->fetchSeries();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& s : stored) EXPECT_EQ(s->downloadProgress().value_or(0), 4 * s->imageCount());
}


// What the scan read of each file is what the import would read of its copy:
// stacks, positions and notes come out the same whether the import takes the
// scan's headers or reads the copies again. Files without any position
// take theirs from the records, so their headers are read again.
TEST_F(DiskImportTest, TheScansHeadersGiveTheSameImportAsReadingTheCopies) {
  // One way of writing a six-image series: a change to the recipe, and tags deleted from every
  // file after it is written.
  struct Variant {
    const char* name;
    std::function<void(tools::SyntheticSeriesRecipe&)> recipe;
    std::vector<DcmTagKey> removed;  // from every file
  };
  // nullopt keeps the series' value: the second image is axial inside a sagittal series, and the
  // fourth image is 8 by 12 instead of 12 by 10.
  const auto sagittalWithLocalizer = [](tools::SyntheticSeriesRecipe& r) {
    r.orientation = tools::orientation::kSagittal;
    r.imageOrientations = {std::nullopt, tools::orientation::kAxial};
    r.imageSizes = {std::nullopt, std::nullopt, std::nullopt, std::pair<int, int>{8, 12}};
  };
  const Variant variants[] = {
      {"axial", [](tools::SyntheticSeriesRecipe&) {}, {}},
      {"sagittal-localizer-odd-size", sagittalWithLocalizer, {}},
      {"slice-location-only", [](tools::SyntheticSeriesRecipe&) {}, {DCM_ImagePositionPatient}},
      {"no-position", [](tools::SyntheticSeriesRecipe& r) { r.zPositions = {3, 1, 2, 0, 4, 5}; },
       {DCM_ImagePositionPatient, DCM_SliceLocation}},
      {"multi-frame", [](tools::SyntheticSeriesRecipe& r) {
         r.multiFrame = true;
         r.sopClassUID = tools::kEnhancedCTImageStorage;
       }, {}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::vector<import::FoundSeries> found;
    // Two copies of each variant, each with its own UID, so both can be queued side by side: one
    // keeps the scan's headers, the other has them dropped.
    for (const char* copy : {"scan", "reread"}) {
      tools::SyntheticSeriesRecipe recipe;
      recipe.columns = 12;
      recipe.rows = 10;
      recipe.images = 6;
      recipe.seriesInstanceUID = tools::makeUID();
      v.recipe(recipe);
      const std::string folder = dir_.path() + "/" + v.name + "-" + copy;
      for (const auto& file : tools::writeSyntheticSeries(recipe, folder)) {
        if (v.removed.empty()) continue;
        DcmFileFormat f;
        ASSERT_TRUE(f.loadFile(file.c_str()).good());
        for (const auto& tag : v.removed) f.getDataset()->findAndDeleteElement(tag);
        // Saved in the transfer syntax it was read in, so only the deleted tags change.
        ASSERT_TRUE(f.saveFile(file.c_str(), f.getDataset()->getOriginalXfer()).good());
      }
      auto scan = import::DiskScan().scan({folder});
      ASSERT_TRUE(scan.outcome) << scan.outcome.message;
      ASSERT_EQ(scan.series.size(), 1u);
      // With the headers reset, the import has to read the copied files itself.
      if (std::string(copy) == "reread")
        for (auto& f : scan.series[0].files) f.header.reset();
      found.push_back(scan.series[0]);
    }
    const auto results = import::DiskImport(queue_).run(found);
    for (const auto& r : results) ASSERT_EQ(r.result, import::DiskImport::Result::Queued) << import::describe(r);
    drainQueue();
    const auto& a = *results[0].series;
    const auto& b = *results[1].series;
    // Four times the image count shows that the import completed before the two results are
    // compared.
    ASSERT_EQ(a.downloadProgress().value_or(0), 4 * a.imageCount());
    EXPECT_EQ(a.imageCount(), b.imageCount());
    EXPECT_EQ(a.importNote(), b.importNote());
    EXPECT_EQ(a.imageAxialPixelSpacingZ(), b.imageAxialPixelSpacingZ());
    EXPECT_EQ(a.orientationRowX(), b.orientationRowX());
    // Both image lists are sorted by index, ascending, so positions and frame numbers are compared
    // image by image.
    const auto imagesA = a.imagesSortedByKey("index", true), imagesB = b.imagesSortedByKey("index", true);
    ASSERT_EQ(imagesA.size(), imagesB.size());
    for (std::size_t i = 0; i < imagesA.size(); ++i) {
      EXPECT_EQ(imagesA[i]->slicePosition(), imagesB[i]->slicePosition()) << i;
      EXPECT_EQ(imagesA[i]->frameNumber(), imagesB[i]->frameNumber()) << i;
    }
    const std::string folderA = model::layout::seriesFolderPath(a.seriesInstanceUID().value_or(""));
    const std::string folderB = model::layout::seriesFolderPath(b.seriesInstanceUID().value_or(""));
    int compared = 0;
    // Every slice file, those of further stacks in their folders too.
    for (const auto& entry : fs::recursive_directory_iterator(folderA)) {
      if (entry.is_directory()) continue;
      const std::string name = fs::relative(entry.path(), folderA).string();
      EXPECT_EQ(importtest::fileBytes(entry.path().string()), importtest::fileBytes(folderB + name)) << name;
      ++compared;
    }
    // Guards against an empty folder, which would let the loop pass while comparing nothing.
    EXPECT_GT(compared, 0);
  }
}

}  // namespace
