// The import worker: retrieval rule, slice order, the three stacks sample by
// sample, progress, clean-up, and the faults it must not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <numeric>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "library/StoreStack.h"
#include "import/LocalSeries.h"
#include "import/SeriesImporter.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/Files.h"
#include "tests/import/ImportTestSupport.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;
using importtest::sliceSamples;

namespace {

std::set<std::string> folderEntries(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::set<std::string> expectedSliceFiles(int n, int x, int y) {
  std::set<std::string> out;
  char name[32];
  for (int i = 0; i < n; ++i) out.insert((std::snprintf(name, sizeof name, "a_%05d.raw", i), name));
  for (int i = 0; i < y; ++i) out.insert((std::snprintf(name, sizeof name, "c_%05d.raw", i), name));
  for (int i = 0; i < x; ++i) out.insert((std::snprintf(name, sizeof name, "s_%05d.raw", i), name));
  return out;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = store_.managedObjectContext();
    ASSERT_TRUE(context_);
  }

  // Writes the series into a source folder and stages it the way a
  // retrieval leaves it: records as a search makes them, files named
  // "<modality>.<SOP UID>" in the series folder, progress = image count.
  std::shared_ptr<model::Series> stage(const tools::SyntheticSeriesRecipe& recipe, bool insert = true) {
    const std::string source = source_.path() + "/" + std::to_string(counter_++);
    tools::writeSyntheticSeries(recipe, source);
    auto local = import::readLocalSeries(source);
    EXPECT_TRUE(std::holds_alternative<import::LocalSeries>(local)) << std::get<std::string>(local);
    auto& series = std::get<import::LocalSeries>(local);
    EXPECT_EQ(import::copyIntoSeriesFolder(series), "");
    if (insert) {
      context_->insertObject(series.series);
      EXPECT_TRUE(context_->save());
    }
    return series.series;
  }

  std::string folderOf(const model::Series& s) { return model::layout::seriesFolderPath(*s.seriesInstanceUID()); }

  library::StoreStack store_;
  std::shared_ptr<model::ManagedObjectContext> context_;
  testsupport::ScratchDir source_{"import-source"};
  int counter_ = 0;
};

// 5 columns x 3 rows x 4 images in shuffled files with uneven spacing: every
// sample of every stack, the geometry, progress, clean-up and fileSize.
TEST_F(ImportTest, BuildsTheThreeStacksSampleBySample) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 5;
  recipe.rows = 3;
  recipe.images = 4;
  recipe.spacingX = 0.7;
  recipe.spacingY = 0.5;
  recipe.zPositions = {3.0, -3.0, 6.0, 0.0};  // slice order: 1, 3, 0, 2
  recipe.shuffleFileOrder = true;
  const auto series = stage(recipe);
  const std::string folder = folderOf(*series);

  import::SeriesImporter importer(context_);
  std::vector<int> progress;
  importer.setProgressListener([&](model::Series& s) { progress.push_back(*s.downloadProgress()); });
  int retrievals = 0;
  importer.setRetrieval([&](model::Series&, const std::string&) {
    ++retrievals;
    return pacs::Outcome::success();
  });
  int completions = 0;
  importer.setCompletion([&](const std::shared_ptr<model::Series>& s, const pacs::Outcome& o) {
    ++completions;
    EXPECT_EQ(s, series);
    EXPECT_TRUE(o.ok());
  });
  const pacs::Outcome outcome = importer.moveSeriesToClient(series);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(retrievals, 0) << "the files were there: no retrieval";
  EXPECT_EQ(completions, 1);

  const int n = 4, x = 5, y = 3;
  std::vector<int> expectedProgress(3 * n + 1);
  std::iota(expectedProgress.begin(), expectedProgress.end(), n);
  EXPECT_EQ(progress, expectedProgress);
  EXPECT_EQ(*series->downloadProgress(), 4 * n);

  // Only slice files remain.
  EXPECT_EQ(folderEntries(folder), expectedSliceFiles(n, x, y));

  importtest::expectStacks(folder, recipe, {1, 3, 0, 2});  // generator image of axial slice a

  EXPECT_EQ(*series->imageAxialSizeX(), x);
  EXPECT_EQ(*series->imageAxialSizeY(), y);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingX(), 0.7f);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingY(), 0.5f);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 3.0f);  // (6 - -3) / 3
  EXPECT_EQ(*series->imageSagittalSizeX(), y);
  EXPECT_EQ(*series->imageSagittalSizeY(), n);
  EXPECT_EQ(*series->imageSagittalSizeZ(), x);
  EXPECT_FLOAT_EQ(*series->imageSagittalPixelSpacingX(), 0.5f);
  EXPECT_FLOAT_EQ(*series->imageSagittalPixelSpacingY(), 3.0f);
  EXPECT_FLOAT_EQ(*series->imageSagittalPixelSpacingZ(), 0.7f);
  EXPECT_EQ(*series->imageCoronalSizeX(), x);
  EXPECT_EQ(*series->imageCoronalSizeY(), n);
  EXPECT_EQ(*series->imageCoronalSizeZ(), y);
  EXPECT_FLOAT_EQ(*series->imageCoronalPixelSpacingX(), 0.7f);
  EXPECT_FLOAT_EQ(*series->imageCoronalPixelSpacingY(), 3.0f);
  EXPECT_FLOAT_EQ(*series->imageCoronalPixelSpacingZ(), 0.5f);
  EXPECT_EQ(*series->fileSize(), std::int64_t(3 * x * y * n * 2));
  EXPECT_FALSE(context_->hasChanges()) << "the import saves at the end";
}

// Sizes of the stacks for a non-square image (512 columns, 256 rows, 40 images).
TEST_F(ImportTest, NonSquareImagesGiveStacksOfTheRightShape) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 512;
  recipe.rows = 256;
  recipe.images = 40;
  recipe.pixel = [](int image, int r, int c) { return std::uint16_t((image * 31 + r * 7 + c) & 0xFFF); };
  const auto series = stage(recipe);
  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  const std::string folder = folderOf(*series);
  EXPECT_EQ(folderEntries(folder), expectedSliceFiles(40, 512, 256));
  EXPECT_EQ(*platform::fileSize(model::layout::sliceFilePath(folder, "a_", 39)), 512u * 256u * 2u);
  EXPECT_EQ(*platform::fileSize(model::layout::sliceFilePath(folder, "c_", 255)), 512u * 40u * 2u);
  EXPECT_EQ(*platform::fileSize(model::layout::sliceFilePath(folder, "s_", 511)), 256u * 40u * 2u);
  EXPECT_EQ(*series->downloadProgress(), 160);
  // Spot check: sagittal file c, row j, column k is axial slice N-1-j at row k, column c.
  const auto s = sliceSamples(model::layout::sliceFilePath(folder, "s_", 300));
  EXPECT_EQ((*s)[5 * 256 + 100], recipe.pixel(34, 100, 300));
}

// The retrieval runs only while files are missing, and without the context's
// lock (other imports go on during a transfer).
TEST_F(ImportTest, RetrievesWithoutTheLockWhenFilesAreMissing) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  const auto series = stage(recipe);
  const std::string folder = folderOf(*series);
  // Pretend nothing arrived yet: move the files away; the retrieval brings them.
  const std::string away = source_.path() + "/away";
  fs::rename(folder, away);
  series->setDownloadProgress(0);

  import::SeriesImporter importer(context_);
  int retrievals = 0;
  importer.setRetrieval([&](model::Series& s, const std::string& target) {
    ++retrievals;
    EXPECT_EQ(&s, series.get());
    EXPECT_EQ(target, folder);
    bool lockedElsewhere = false;
    std::thread([&] {
      lockedElsewhere = !context_->mutex().try_lock();
      if (!lockedElsewhere) context_->mutex().unlock();
    }).join();
    EXPECT_FALSE(lockedElsewhere) << "the retrieval runs without the context's lock";
    for (const auto& e : fs::directory_iterator(away)) fs::copy_file(e.path(), target + e.path().filename().string());
    return pacs::Outcome::success();
  });
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  EXPECT_EQ(retrievals, 1);
  EXPECT_EQ(*series->downloadProgress(), 12);
  EXPECT_EQ(folderEntries(folder), expectedSliceFiles(3, 16, 16));
}

// A failed retrieval stops the import: no stacks, progress below the image
// count, the failure reported to the caller and to the completion.
TEST_F(ImportTest, FailedRetrievalStopsAndIsReported) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  const auto series = stage(recipe);
  const std::string folder = folderOf(*series);
  struct Case {
    const char* name;
    int progressBefore;
    bool withRetrieval;
  };
  for (const Case c : {Case{"failing retrieval", 0, true}, Case{"poll counted every file", 3, true},
                       Case{"no retrieval configured", 1, false}}) {
    SCOPED_TRACE(c.name);
    import::SeriesImporter importer(context_);
    if (c.withRetrieval) {
      importer.setRetrieval([&](model::Series& s, const std::string&) {
        s.setDownloadProgress(c.progressBefore);  // what the download poll saw
        return pacs::Outcome::failure("Could not connect to PACS at 127.0.0.1:1");
      });
    }
    std::optional<pacs::Outcome> completed;
    importer.setCompletion([&](const std::shared_ptr<model::Series>&, const pacs::Outcome& o) { completed = o; });
    series->setDownloadProgress(c.withRetrieval ? 0 : c.progressBefore);
    const pacs::Outcome outcome = importer.moveSeriesToClient(series);
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.message.empty());
    ASSERT_TRUE(completed);
    EXPECT_FALSE(completed->ok());
    EXPECT_LT(*series->downloadProgress(), 3);
    EXPECT_FALSE(fs::exists(model::layout::sliceFilePath(folder, "a_", 0)));
    EXPECT_FALSE(fs::exists(model::layout::sliceFilePath(folder, "c_", 0)));
    EXPECT_EQ(series->fileSize().value_or(0), 0);
  }
}

// A retrieval that reports success but delivers nothing must not give
// empty stacks that look complete.
TEST_F(ImportTest, NothingReadableStopsLikeAFailedRetrieval) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  const auto series = stage(recipe);
  const std::string folder = folderOf(*series);
  for (const auto& image : series->images()) platform::removeItem(folder + "CT." + *image->sopInstanceUID());
  series->setDownloadProgress(0);
  import::SeriesImporter importer(context_);
  importer.setRetrieval([](model::Series&, const std::string&) { return pacs::Outcome::success(); });
  const pacs::Outcome outcome = importer.moveSeriesToClient(series);
  EXPECT_FALSE(outcome.ok());
  EXPECT_LT(*series->downloadProgress(), 3);
  EXPECT_TRUE(folderEntries(folder).empty());
}

// The queue's import and one restarted at start-up run side by side while
// the main thread reads progress and the download poll writes it.
TEST_F(ImportTest, ConcurrentImportsBesideMainThreadReaders) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 24;
  recipe.rows = 20;
  recipe.images = 12;
  const auto first = stage(recipe);
  const auto second = stage(recipe);
  std::atomic<int> running{2};
  std::vector<pacs::Outcome> outcomes(2);
  std::vector<std::thread> workers;
  int i = 0;
  for (const auto& series : {first, second}) {
    workers.emplace_back([&, series, i] {
      import::SeriesImporter importer(context_);
      outcomes[i] = importer.moveSeriesToClient(series);
      --running;
    });
    ++i;
  }
  while (running > 0) {
    for (const auto& s : context_->fetchSeries()) {
      const int p = s->downloadProgress().value_or(0);
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 4 * s->imageCount());
    }
    std::this_thread::yield();
  }
  for (auto& w : workers) w.join();
  for (const auto& o : outcomes) EXPECT_TRUE(o.ok()) << o.message;
  EXPECT_EQ(*first->downloadProgress(), 48);
  EXPECT_EQ(*second->downloadProgress(), 48);
  EXPECT_EQ(folderEntries(folderOf(*first)), expectedSliceFiles(12, 24, 20));
  EXPECT_EQ(folderEntries(folderOf(*second)), expectedSliceFiles(12, 24, 20));
}

// An import restarted at start-up (its files all there) runs to the end
// while the queue's import waits for its transfer: it does not wait the
// transfer out.
TEST_F(ImportTest, ConcurrentImportEndsWhileAnotherTransferRuns) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  const auto transferring = stage(recipe);
  const auto restarted = stage(recipe);
  const std::string away = source_.path() + "/away";
  fs::rename(folderOf(*transferring), away);
  transferring->setDownloadProgress(0);

  std::mutex m;
  std::condition_variable cv;
  bool retrievalStarted = false;
  bool released = false;
  bool transferEnded = false;
  std::thread transfer([&] {
    import::SeriesImporter importer(context_);
    importer.setRetrieval([&](model::Series&, const std::string& target) {
      std::unique_lock l(m);
      retrievalStarted = true;
      cv.notify_all();
      // The archive is slow: the files come when the test lets them.
      cv.wait_for(l, std::chrono::seconds(10), [&] { return released; });
      for (const auto& e : fs::directory_iterator(away)) fs::copy_file(e.path(), target + e.path().filename().string());
      transferEnded = true;
      return pacs::Outcome::success();
    });
    EXPECT_TRUE(importer.moveSeriesToClient(transferring).ok());
  });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return retrievalStarted; }));
  }
  import::SeriesImporter importer(context_);
  const pacs::Outcome outcome = importer.moveSeriesToClient(restarted);
  bool transferStillRunning = false;
  {
    const std::lock_guard l(m);
    transferStillRunning = !transferEnded;
    released = true;
  }
  cv.notify_all();
  transfer.join();
  EXPECT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_TRUE(transferStillRunning) << "the restarted import ended only after the transfer";
  EXPECT_EQ(*restarted->downloadProgress(), 12);
  EXPECT_EQ(*transferring->downloadProgress(), 12);
}

TEST_F(ImportTest, RefusesAUIDThatIsNoFolderName) {
  for (const char* uid : {"../../outside", "1.2/3", "", "1..2"}) {
    auto series = model::Series::create();
    series->setSeriesInstanceUID(std::string(uid));
    series->setSeriesModality(std::string("CT"));
    series->setDownloadProgress(0);
    import::SeriesImporter importer(nullptr);
    bool retrieved = false;
    importer.setRetrieval([&](model::Series&, const std::string&) {
      retrieved = true;
      return pacs::Outcome::success();
    });
    EXPECT_FALSE(importer.moveSeriesToClient(series).ok()) << uid;
    EXPECT_FALSE(retrieved) << uid;
  }
  EXPECT_FALSE(fs::exists(fs::path(model::layout::seriesFolderPath("x")).parent_path().parent_path() / "outside"));
}

// An image that never arrived leaves a gap of zeros at its place in every
// stack, so the distances stay true, and the row says what came.
TEST_F(ImportTest, MissingSliceBecomesZerosInEveryStack) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 4;
  recipe.rows = 2;
  recipe.images = 5;
  recipe.zPositions = {0, 1, 2, 3, 4};
  recipe.pixel = [](int image, int r, int c) { return std::uint16_t(100 + image * 10 + r * 4 + c); };
  const auto series = stage(recipe);
  const std::string folder = folderOf(*series);
  // Remove the file of the middle slice (z = 2).
  for (const auto& image : series->images())
    if (*image->zPosition() == 2.0f) platform::removeItem(folder + "CT." + *image->sopInstanceUID());

  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  const auto gap = sliceSamples(model::layout::sliceFilePath(folder, "a_", 2));
  ASSERT_TRUE(gap);
  EXPECT_EQ(*gap, std::vector<std::uint16_t>(8, 0));
  for (int r = 0; r < 2; ++r) {
    const auto s = sliceSamples(model::layout::sliceFilePath(folder, "c_", r));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 20u);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ((*s)[0 * 4 + k], recipe.pixel(4, r, k));  // top row: largest z
      EXPECT_EQ((*s)[2 * 4 + k], 0);                    // the missing slice
      EXPECT_EQ((*s)[4 * 4 + k], recipe.pixel(0, r, k));
    }
  }
  for (int c = 0; c < 4; ++c) {
    const auto s = sliceSamples(model::layout::sliceFilePath(folder, "s_", c));
    ASSERT_TRUE(s);
    for (int k = 0; k < 2; ++k) EXPECT_EQ((*s)[2 * 2 + k], 0);
  }
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 1.0f);
  EXPECT_EQ(*series->downloadProgress(), 20);
  EXPECT_EQ(series->importNote().value_or(""), "4 of 5 images arrived");
}

// An 8-bit source gives 16-bit slices, so the stacks carry its values.
TEST_F(ImportTest, EightBitSeriesGivesSixteenBitStacks) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 3;
  recipe.rows = 2;
  recipe.images = 2;
  recipe.bitsAllocated = 8;
  recipe.bitsStored = 8;
  recipe.rescaleIntercept = 0;
  recipe.pixel = [](int image, int r, int c) { return std::uint16_t(200 + image * 20 + r * 3 + c); };
  const auto series = stage(recipe);
  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  const std::string folder = folderOf(*series);
  const auto c0 = sliceSamples(model::layout::sliceFilePath(folder, "c_", 0));
  ASSERT_TRUE(c0);
  EXPECT_EQ(*c0, (std::vector<std::uint16_t>{220, 221, 222, 200, 201, 202}));
}

// Records survive the save: a second store stack on the same file sees the
// finished series.
TEST_F(ImportTest, TheFinishedSeriesIsSaved) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  recipe.seriesDescription = "saved";
  const auto series = stage(recipe);
  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  library::StoreStack other(store_.storePath());
  const auto stored = other.managedObjectContext()->fetchSeries();
  const auto it = std::find_if(stored.begin(), stored.end(),
                               [&](const auto& s) { return s->seriesInstanceUID() == series->seriesInstanceUID(); });
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(*(*it)->downloadProgress(), 12);
  EXPECT_EQ(*(*it)->imageSagittalSizeZ(), 16);
  EXPECT_EQ((*it)->fileSize(), series->fileSize());
}

TEST(LocalSeries, RefusesEmptyAndMixedFolders) {
  testsupport::ScratchDir dir("local");
  EXPECT_TRUE(std::holds_alternative<std::string>(import::readLocalSeries(dir.path())));
  tools::SyntheticSeriesRecipe a, b;
  a.images = b.images = 2;
  tools::writeSyntheticSeries(a, dir.path() + "/a");
  b.fileNamePattern = "B%04d.dcm";
  tools::writeSyntheticSeries(b, dir.path() + "/b");
  const auto mixed = import::readLocalSeries(dir.path());
  ASSERT_TRUE(std::holds_alternative<std::string>(mixed));
  EXPECT_NE(std::get<std::string>(mixed).find("2 series"), std::string::npos);
  const auto one = import::readLocalSeries(dir.path() + "/a");
  ASSERT_TRUE(std::holds_alternative<import::LocalSeries>(one));
  EXPECT_EQ(std::get<import::LocalSeries>(one).series->imageCount(), 2);
}

}  // namespace

namespace {

// folderSize counts what the file system reports for every entry below the
// folder, subdirectories included (not the folder itself).
TEST(FolderSize, CountsFilesAndSubdirectories) {
  testsupport::ScratchDir dir("folder-size");
  const std::string root = dir.path() + "/f";
  fs::create_directories(root + "/sub/deeper");
  ASSERT_TRUE(platform::writeFileAtomically(root + "/a", "12345", 5));
  ASSERT_TRUE(platform::writeFileAtomically(root + "/sub/b", "123", 3));
  ASSERT_TRUE(platform::writeFileAtomically(root + "/sub/deeper/c", "1", 1));
  struct stat st {};
  std::uint64_t dirs = 0;
  for (const char* d : {"/sub", "/sub/deeper"}) {
    ASSERT_EQ(::lstat((root + d).c_str(), &st), 0);
    dirs += std::uint64_t(st.st_size);
  }
  EXPECT_EQ(platform::folderSize(root, platform::FolderCount::AllEntries), 9 + dirs);
  EXPECT_EQ(platform::folderSize(dir.path() + "/absent", platform::FolderCount::AllEntries), 0u);
}

}  // namespace
