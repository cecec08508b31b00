#pragma once
// A library in a scratch documents folder with a real store, and small
// synthetic series staged outside it, as a PACS would deliver them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/Library.h"
#include "library/StoreStack.h"
#include "library/TransferQueue.h"
#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace librarytest {

// A gate an import thread waits at until the test opens it. Tests hold it
// through a shared pointer that the import's observer captures, and the
// fixture opens it at the end, so a failed test never leaves a thread waiting.
class Gate {
 public:
  void open() {
    const std::lock_guard g(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mutex_);
    waiting_ += 1;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  bool someoneWaits() {
    const std::lock_guard g(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A series as the search screen hands it over: a record outside the store
// with its images, and its DICOM files staged where the retrieval finds them.
struct StagedSeries {
  std::shared_ptr<model::Series> series;
  std::string uid;
  std::vector<std::pair<std::string, std::string>> files;  // (staged path, SOP Instance UID)
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::ScratchDir>("tavrin-library");
    platform::setDocumentsDirectory(dir_->path() + "/Documents");
    platform::createDirectory(platform::documentsDirectory());
    store_ = std::make_unique<library::StoreStack>();
    context_ = store_->managedObjectContext();
    ASSERT_TRUE(context_);
    queue_ = library::TransferQueue::create(context_);
    queue_->setRetrieval([this](model::Series& s, const std::string& folder, std::stop_token) { return copyStaged(s, folder); });
    auto& d = platform::UserDefaults::standard();
    d.removeObject("CacheMode");
    d.removeObject("CacheSize");
  }

  void TearDown() override {
    // Imports still running hold the queue; let them end before the folder goes.
    for (const auto& gate : gates_) gate->open();
    if (queue_) queue_->waitUntilIdle(std::chrono::seconds(60));
    if (library_ && library_->transferQueue()) library_->transferQueue()->waitUntilIdle(std::chrono::seconds(60));
    library_.reset();
    queue_.reset();
    context_.reset();
    store_.reset();
  }

  std::shared_ptr<Gate> makeGate() {
    gates_.push_back(std::make_shared<Gate>());
    return gates_.back();
  }

  StagedSeries stage(const std::string& patientName, int images, int columns = 8, int rows = 6) {
    tools::SyntheticSeriesRecipe recipe;
    recipe.patientName = patientName;
    recipe.columns = columns;
    recipe.rows = rows;
    recipe.images = images;
    const std::string staging = dir_->path() + "/staging/" + std::to_string(staged_++);
    const auto paths = tools::writeSyntheticSeries(recipe, staging);
    StagedSeries out;
    out.series = model::Series::create();
    out.uid = tools::makeUID();
    out.series->setSeriesInstanceUID(out.uid);
    out.series->setSeriesModality(std::string("CT"));
    out.series->setSeriesDescription(std::string("Synthetic"));
    out.series->setPatientName(patientName);
    out.series->setTimeStamp(std::chrono::system_clock::now() + std::chrono::seconds(staged_));
    out.series->setDownloadProgress(0);
    out.series->setImageAxialSizeZ(images);  // as the search fills it in
    for (int i = 0; i < images; ++i) {
      auto image = model::Image::create();
      const std::string sop = tools::makeUID();
      image->setSopInstanceUID(sop);
      image->setIndex(i);
      out.series->addImagesObject(image);
      out.files.emplace_back(paths[std::size_t(i)], sop);
    }
    stagedByUID_[out.uid] = out.files;
    return out;
  }

  // What a C-MOVE leaves in the folder: one "CT.<SOP Instance UID>" per image.
  pacs::Outcome copyStaged(model::Series& s, const std::string& folder) {
    const auto it = stagedByUID_.find(s.seriesInstanceUID().value_or(""));
    if (it == stagedByUID_.end()) return pacs::Outcome::failure("Series not found on the PACS");
    for (const auto& [path, sop] : it->second) {
      std::filesystem::copy_file(path, folder + model::layout::dicomFileName("CT", sop),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return pacs::Outcome::success();
  }

  // A series already in the store, as an earlier run left it; withFiles puts
  // its DICOM files into its folder (a retrieval that had finished).
  std::shared_ptr<model::Series> storeSeries(const std::string& name, int images, int progress,
                                             std::int64_t fileSize = 0, int ageSeconds = 0, bool withFiles = false) {
    auto staged = stage(name, images, 4, 4);
    auto s = staged.series;
    s->setDownloadProgress(progress);
    s->setFileSize(fileSize);
    s->setTimeStamp(std::chrono::system_clock::now() - std::chrono::seconds(ageSeconds));
    context_->insertObject(s);
    EXPECT_TRUE(context_->save());
    platform::createDirectory(folderOf(s));
    if (withFiles) {
      const auto copied = copyStaged(*s, folderOf(s));
      EXPECT_TRUE(copied) << copied.message;
    }
    return s;
  }

  static std::string folderOf(const std::shared_ptr<model::Series>& s) {
    return model::layout::seriesFolderPath(s->seriesInstanceUID().value_or(""));
  }

  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return platform::runMainLoopUntil(pred, timeout);
  }

  std::vector<std::string> storedNames() const {
    std::vector<std::string> names;
    for (const auto& s : context_->fetchSeries()) names.push_back(s->patientName().value_or(""));
    return names;
  }

  std::unique_ptr<testsupport::ScratchDir> dir_;
  // The library a screen shows, over the test's store (made on first use).
  library::Library* shownLibrary() {
    if (!library_) {
      library_ = std::make_unique<library::Library>(context_);
      EXPECT_TRUE(library_->open().ok());
    }
    return library_.get();
  }

  std::unique_ptr<library::StoreStack> store_;
  std::shared_ptr<model::ManagedObjectContext> context_;
  std::shared_ptr<library::TransferQueue> queue_;
  std::unique_ptr<library::Library> library_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> stagedByUID_;
  int staged_ = 0;
  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace librarytest
