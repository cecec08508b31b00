// The import as a job: cancelling during the retrieval and during the pass,
// a write that fails, a retrieval that brought part of the series, the
// preview it makes, and the outcome kinds it reports.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "import/StackWriter.h"
#include "platform/Files.h"
#include "tests/import/ImportFixture.h"

namespace fs = std::filesystem;

namespace {

class ImportJobTest : public importtest::ImportFixture {};

tools::SyntheticSeriesRecipe recipeOf(int images, int columns = 8, int rows = 6) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = images;
  recipe.columns = columns;
  recipe.rows = rows;
  return recipe;
}

// Stopped between two bands of the pass: nothing of the series folder
// stays, the record is left to the caller.
TEST_F(ImportJobTest, CancelDuringThePassRemovesWhatItWrote) {
  const auto series = stage(recipeOf(40));
  std::stop_source stop;
  import::SeriesImporter importer(context_);
  importer.setProgressListener([&](model::Series& s) {
    if (*s.downloadProgress() > 40) stop.request_stop();
  });
  std::optional<platform::Outcome> completed;
  importer.setCompletion([&](const auto&, const pacs::Outcome& o) { completed = o; });
  const platform::Outcome outcome = importer.moveSeriesToClient(series, stop.get_token());
  EXPECT_EQ(outcome.kind, platform::OutcomeKind::Cancelled);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->kind, platform::OutcomeKind::Cancelled);
  EXPECT_EQ(sliceFiles(folderOf(*series)), 0);
  EXPECT_EQ(dicomFiles(*series), 0) << "the folder is the library's copy: a cancelled import leaves none of it";
  EXPECT_LT(*series->downloadProgress(), 160);
  EXPECT_FALSE(series->isDeleted());
}

// Stopped while the files arrive: what arrived is removed with the folder.
TEST_F(ImportJobTest, CancelDuringTheRetrievalRemovesWhatArrived) {
  const auto series = stage(recipeOf(6));
  const std::string folder = folderOf(*series);
  const std::string away = scratch_.path() + "/away";
  fs::rename(folder, away);
  series->setDownloadProgress(0);
  std::stop_source stop;
  import::SeriesImporter importer(context_);
  importer.setRetrieval([&](model::Series&, const std::string& target, std::stop_token token) {
    int copied = 0;
    for (const auto& e : fs::directory_iterator(away)) {
      if (copied++ == 3) stop.request_stop();  // the user presses Cancel
      if (token.stop_requested()) return platform::Outcome::failure(platform::OutcomeKind::Cancelled, "Retrieval cancelled");
      fs::copy_file(e.path(), target + e.path().filename().string());
    }
    return platform::Outcome::success();
  });
  const platform::Outcome outcome = importer.moveSeriesToClient(series, stop.get_token());
  EXPECT_EQ(outcome.kind, platform::OutcomeKind::Cancelled);
  EXPECT_FALSE(fs::exists(folder));
}

// A reformat file that cannot be written (a file-size limit, in a child
// process): the DICOM files stay, progress stays below 4N, the failure is
// saved; the next attempt succeeds and clears it.
TEST_F(ImportJobTest, FailedWriteKeepsTheSourcesAndRecordsWhy) {
  // Reformat files of 100 x 2048 samples (400 KiB) beside small axial files.
  const auto series = stage(recipeOf(100, 2048, 2));
  const std::string uid = *series->seriesInstanceUID();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{300 * 1024, 300 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    library::StoreStack own(store_.storePath());
    for (const auto& s : own.managedObjectContext()->fetchSeries()) {
      if (s->seriesInstanceUID() != uid) continue;
      import::SeriesImporter importer(own.managedObjectContext());
      const auto outcome = importer.moveSeriesToClient(s);
      ::_exit(outcome.kind == platform::OutcomeKind::Disk ? 0 : 1);
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the import reports a disk failure";

  EXPECT_EQ(dicomFiles(*series), 100);
  EXPECT_EQ(sliceFiles(folderOf(*series)), 0);
  {
    library::StoreStack after(store_.storePath());
    bool found = false;
    for (const auto& s : after.managedObjectContext()->fetchSeries()) {
      if (s->seriesInstanceUID() != uid) continue;
      found = true;
      EXPECT_GE(*s->downloadProgress(), 100);
      EXPECT_LT(*s->downloadProgress(), 400);
      EXPECT_NE(s->importFailure().value_or("").find("coronal"), std::string::npos) << s->importFailure().value_or("");
    }
    EXPECT_TRUE(found);
  }
  // The retry at the next start: without the limit it completes and clears
  // the failure.
  series->setImportFailure(std::string("Could not write the coronal stack"));
  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  EXPECT_FALSE(series->importFailure());
  EXPECT_EQ(*series->downloadProgress(), 400);
}

// The largest images a header may state (16384 x 16384) need half a
// gigabyte a slice: a device without it fails the import with a message,
// makes no file, and goes on.
TEST_F(ImportJobTest, NotEnoughMemoryForTheSlicesIsAFailureNotACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on a refused allocation";
#endif
  const std::string folder = scratch_.path() + "/huge/";
  std::filesystem::create_directories(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(128) << 20);
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    const auto written = import::writeStacks(folder, {import::SliceSource{}}, 16384, 16384, {}, {});
    ::_exit(written.outcome.kind == platform::OutcomeKind::Failed &&
                    written.outcome.message.find("Not enough memory") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the import reports the missing memory";
  EXPECT_EQ(sliceFiles(folder), 0);
}

// A retrieval that ended with a warning but delivered part of the series:
// what arrived is imported and the row says how much came; nothing at all
// fails.
TEST_F(ImportJobTest, PartialRetrievalImportsWhatArrived) {
  auto recipe = recipeOf(5);
  const auto series = stage(recipe);
  const std::string folder = folderOf(*series);
  const std::string away = scratch_.path() + "/away";
  fs::rename(folder, away);
  series->setDownloadProgress(0);
  const auto sorted = series->imagesSortedByKey("zPosition", true);
  import::SeriesImporter importer(context_);
  importer.setRetrieval([&](model::Series&, const std::string& target) {
    // The top two slices never come.
    for (int i = 0; i < 3; ++i) {
      const std::string name = "CT." + *sorted[std::size_t(i)]->sopInstanceUID();
      fs::copy_file(away + "/" + name, target + name);
    }
    return platform::Outcome::success();
  });
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  EXPECT_EQ(series->importNote().value_or(""), "3 of 5 images arrived");
  EXPECT_EQ(series->imageCount(), 3);
  EXPECT_EQ(*series->downloadProgress(), 12);
  EXPECT_EQ(*series->imageAxialSizeZ(), 3);

  const auto empty = stage(recipe);
  fs::remove_all(folderOf(*empty));
  empty->setDownloadProgress(0);
  import::SeriesImporter nothing(context_);
  nothing.setRetrieval([](model::Series&, const std::string&) { return platform::Outcome::success(); });
  const auto outcome = nothing.moveSeriesToClient(empty);
  EXPECT_EQ(outcome.kind, platform::OutcomeKind::BadData);
  EXPECT_LT(*empty->downloadProgress(), 5);
}

// A picked result whose preview never came gets one from its middle image;
// no bitmap stays behind in the folder.
TEST_F(ImportJobTest, MakesTheMissingPreviewFromTheMiddleImage) {
  const auto series = stage(recipeOf(5, 32, 32));
  series->setPreviewImage(std::nullopt);  // staging made one; a picked result may have none
  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  ASSERT_TRUE(series->previewImage());
  EXPECT_EQ(series->previewImage()->width(), 128);
  for (const auto& name : entries(folderOf(*series))) EXPECT_EQ(name.find(".bmp"), std::string::npos) << name;
}

// Each way a job can end reaches the caller as a kind with a message.
TEST_F(ImportJobTest, EveryEndHasItsKind) {
  struct Case {
    const char* name;
    platform::Outcome retrieval;
    platform::OutcomeKind expected;
  };
  using platform::OutcomeKind;
  for (const Case& k : {Case{"network", platform::Outcome::failure(OutcomeKind::Network, "Could not connect"), OutcomeKind::Network},
                        Case{"refused", platform::Outcome::failure(OutcomeKind::Refused, "Move refused"), OutcomeKind::Refused},
                        Case{"timeout", platform::Outcome::failure(OutcomeKind::Timeout, "No answer within 5 s"), OutcomeKind::Timeout},
                        Case{"nothing arrived", platform::Outcome::success(), OutcomeKind::BadData}}) {
    SCOPED_TRACE(k.name);
    const auto series = stage(recipeOf(3));
    fs::remove_all(folderOf(*series));
    series->setDownloadProgress(0);
    import::SeriesImporter importer(context_);
    importer.setRetrieval([&](model::Series&, const std::string&) { return k.retrieval; });
    const auto outcome = importer.moveSeriesToClient(series);
    EXPECT_EQ(outcome.kind, k.expected);
    EXPECT_FALSE(outcome.message.empty());
  }
}

}  // namespace
