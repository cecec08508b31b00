// The search with its previews against a real Orthanc on loopback.
#include <gtest/gtest.h>

#include <QDateTime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/Archives.h"
#include "pacs/DicomWeb.h"
#include "pacs/PacsCommands.h"
#include "platform/Documents.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/PacsSearch.h"
#include "tests/screens/SearchTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using screens::PacsSearch;

std::string descriptionOf(const model::Series& s) { return s.seriesDescription().value_or(""); }

std::vector<std::string> descriptions(const std::vector<std::shared_ptr<model::Series>>& results) {
  std::vector<std::string> names;
  for (const auto& s : results) names.push_back(descriptionOf(*s));
  return names;
}

class SearchSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { archive_ = new searchtest::ArchiveFixture(); }
  static void TearDownTestSuite() {
    delete archive_;
    archive_ = nullptr;
  }
  void SetUp() override {
    searchtest::configureFor(archive_->server(), archive_->listenerPort());
    platform::UserDefaults::standard().removeObject("RetrieveMethod");
  }

  // What the preview folder of a result holds.
  static std::vector<std::string> previewFiles(const model::Series& s) {
    return searchtest::fileNames(model::layout::previewFolderPath(s.seriesInstanceUID().value_or("")));
  }
  static std::string expectedBitmap(const model::Series& s) {
    const auto middle = screens::middleImageOf(s);
    return model::layout::dicomFileName(s.seriesModality().value_or(""), middle->sopInstanceUID().value_or("")) +
           ".bmp";
  }

  static inline searchtest::ArchiveFixture* archive_ = nullptr;
};

TEST_F(SearchSuite, TwoLettersFindTheSeriesCtFirstWithAPreviewEach) {
  PacsSearch search;
  search.runNow(screens::namePatternFor("Al"), std::nullopt);
  const auto snapshot = search.snapshot();
  ASSERT_TRUE(snapshot.failureMessage.empty()) << snapshot.failureMessage;
  EXPECT_FALSE(snapshot.searching);

  // The scout (two images) is no result; the CT series come before the MR one.
  const auto names = descriptions(snapshot.results);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "T1");
  EXPECT_TRUE((names[0] == "Head" && names[1] == "Abdomen") || (names[0] == "Abdomen" && names[1] == "Head"));

  for (const auto& s : snapshot.results) {
    SCOPED_TRACE(descriptionOf(*s));
    const auto& archived = archive_->byDescription(descriptionOf(*s));
    EXPECT_EQ(s->seriesInstanceUID(), archived.seriesInstanceUID);
    EXPECT_EQ(s->imageCount(), archived.images);
    ASSERT_TRUE(s->previewImage());
    EXPECT_EQ(s->previewImage()->width(), 128);
    EXPECT_EQ(s->previewImage()->height(), 64);
    // The bitmap of the middle image stays as the cache; the DICOM file went.
    EXPECT_EQ(previewFiles(*s), std::vector<std::string>{expectedBitmap(*s)});
  }
  EXPECT_EQ(search.previewRetrievals(), 3);
}

TEST_F(SearchSuite, ThePreviewIsTheImageAtHalfTheCount) {
  PacsSearch search;
  search.runNow(screens::namePatternFor("Alpha"), "19530224");
  const auto results = search.snapshot().results;
  std::map<std::string, int> middleIndex;
  for (const auto& s : results) {
    const auto middle = screens::middleImageOf(*s);
    ASSERT_TRUE(middle);
    middleIndex[descriptionOf(*s)] = middle->index().value_or(-1);
    EXPECT_EQ(previewFiles(*s), std::vector<std::string>{expectedBitmap(*s)});
  }
  EXPECT_EQ(middleIndex, (std::map<std::string, int>{{"Head", 3}, {"T1", 4}}));
}

TEST_F(SearchSuite, TheSecondSearchReadsTheKeptBitmapsWithoutRetrieving) {
  PacsSearch first;
  first.runNow(screens::namePatternFor("Bravo"), std::nullopt);
  ASSERT_EQ(first.snapshot().results.size(), 1u);
  const auto& s = *first.snapshot().results.front();
  const fs::path bitmap = fs::path(model::layout::previewFolderPath(*s.seriesInstanceUID())) / expectedBitmap(s);
  ASSERT_TRUE(fs::exists(bitmap));
  const auto written = fs::last_write_time(bitmap);

  PacsSearch second;
  second.runNow(screens::namePatternFor("Bravo"), std::nullopt);
  const auto results = second.snapshot().results;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(second.previewRetrievals(), 0);
  ASSERT_TRUE(results.front()->previewImage());
  EXPECT_EQ(*results.front()->previewImage(), *s.previewImage());
  EXPECT_EQ(fs::last_write_time(bitmap), written);
}

TEST_F(SearchSuite, TheBirthDateNarrowsTheSearch) {
  struct Case {
    const char* name;
    std::optional<std::string> birthDate;
    std::vector<std::string> expected;  // sorted descriptions
  };
  const Case cases[] = {
      {"Al", "19530224", {"Head", "T1"}},
      {"Al", "19600101", {"Abdomen"}},
      {"Al", "19991231", {}},
      {"", "19700101", {"Knee"}},
  };
  for (const auto& c : cases) {
    PacsSearch search;
    search.runNow(screens::namePatternFor(c.name), c.birthDate);
    auto names = descriptions(search.snapshot().results);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected) << c.name << " " << c.birthDate.value_or("none");
  }
}

TEST_F(SearchSuite, ANameWithAccentsMatchesOnlyNamesOfItsShapeNotEveryPatient) {
  // Sent as an empty key, either name would match every patient of the archive.
  struct Case {
    const char* typed;
    std::vector<std::string> expected;  // sorted descriptions
  };
  const Case cases[] = {
      {"Zo\xc3\xab", {}},                   // Zoë
      {"\xc3\x84lpha", {"Head", "T1"}},     // Älpha: its shape is Alpha^Anna's
  };
  for (const auto& c : cases) {
    PacsSearch search;
    search.runNow(screens::namePatternFor(QString::fromUtf8(c.typed)), std::nullopt);
    const auto snapshot = search.snapshot();
    EXPECT_TRUE(snapshot.failureMessage.empty()) << snapshot.failureMessage;
    auto names = descriptions(snapshot.results);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected) << c.typed;
  }
}

TEST_F(SearchSuite, ANewerSearchSupersedesAnOlderOneThatAnswersLate) {
  // The older search asks a PACS that has stopped; the newer one asks the
  // archive. When the stopped PACS wakes up, its answer must not replace
  // the newer results, nor fetch previews.
  testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(archive_->listenerPort());
  testsupport::OrthancServer slow(options);
  const std::string lateUID = archive_->addPatient(slow, "Late^Carl", "19800101");
  slow.process().suspend();

  searchtest::configureFor(slow, archive_->listenerPort(), 30);
  PacsSearch search;
  search.start(screens::namePatternFor("La"), std::nullopt);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return searchtest::hasEstablishedConnection(slow.dicomPort()); }, 10s));

  searchtest::configureFor(archive_->server(), archive_->listenerPort());
  search.start(screens::namePatternFor("Bravo"), std::nullopt);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !search.isSearching(); }, 30s));
  EXPECT_EQ(descriptions(search.snapshot().results), std::vector<std::string>{"Knee"});

  slow.process().resume();
  ASSERT_TRUE(search.waitUntilIdle(60s));
  const auto snapshot = search.snapshot();
  EXPECT_FALSE(snapshot.searching);
  EXPECT_EQ(descriptions(snapshot.results), std::vector<std::string>{"Knee"});
  EXPECT_TRUE(snapshot.failureMessage.empty()) << snapshot.failureMessage;
  EXPECT_FALSE(fs::exists(model::layout::previewFolderPath(lateUID)));
}

TEST_F(SearchSuite, PreviewsAndAQueueRetrievalRunSideBySideWithoutLoss) {
  // The transfer queue retrieves a series on its thread while a search
  // fetches its previews; both share our one listener port, and every file
  // must arrive, in its own retrieval's folder.
  const auto& head = archive_->byDescription("Head");
  const testsupport::ScratchDir into("tavrin-queue");
  constexpr int kRounds = 3;
  std::thread queue([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::string folder = into.path() + "/" + std::to_string(round) + "/";
      fs::create_directories(folder);
      pacs::PacsCommands pacs;
      const auto result = pacs.moveSeries(head.seriesInstanceUID, folder);
      EXPECT_TRUE(result.outcome) << result.outcome.message;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(fs::path(platform::documentsDirectory()) / "previews");
    PacsSearch search;
    search.runNow(screens::namePatternFor("Al"), std::nullopt);
    EXPECT_EQ(search.previewRetrievals(), 3) << round;
    for (const auto& s : search.snapshot().results) EXPECT_TRUE(s->previewImage()) << round;
  }
  queue.join();
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(searchtest::fileNames(into.path() + "/" + std::to_string(round)).size(), 7u) << round;
  }
}

TEST_F(SearchSuite, APreviewArrivesWhileALargeSeriesIsStillBeingTransferred) {
  // The transfer queue retrieves a series of 1,000 images on its thread; a
  // search meanwhile must bring its preview at once, not after the series,
  // whichever way each retrieves: two C-MOVEs share our one listening port.
  tools::SyntheticSeriesRecipe large;
  large.patientName = "Large^Lena";
  large.patientID = "P-LENA";
  large.birthDate = "19900909";
  large.seriesDescription = "Thin slices";
  large.images = 1000;
  large.columns = 64;
  large.rows = 64;
  large.seriesInstanceUID = tools::makeUID();
  large.studyInstanceUID = tools::makeUID();
  archive_->server().load(searchtest::writeSeries(large, archive_->dataFolder()));

  struct Case {
    const char* transferMethod;
    const char* previewMethod;
  };
  for (const Case c : {Case{"C-GET", "C-GET"}, Case{"C-MOVE", "C-GET"}, Case{"C-GET", "C-MOVE"},
                       Case{"C-MOVE", "C-MOVE"}}) {
    SCOPED_TRACE(std::string("transfer by ") + c.transferMethod + ", preview by " + c.previewMethod);
    fs::remove_all(fs::path(platform::documentsDirectory()) / "previews");
    platform::UserDefaults::standard().setString("RetrieveMethod", c.previewMethod);
    auto transferArchive = pacs::PacsCommands::archiveNamed("");
    ASSERT_TRUE(transferArchive);
    transferArchive->dimse.retrieveMethod = *pacs::retrieveMethodNamed(c.transferMethod);

    const testsupport::ScratchDir into("tavrin-large");
    std::atomic<bool> transferDone = false;
    pacs::RetrievalResult transfer;
    std::thread queue([&] {
      pacs::PacsCommands commands;
      commands.setArchive(*transferArchive);
      transfer = commands.moveSeries(large.seriesInstanceUID, into.path(), large.studyInstanceUID, large.patientID);
      transferDone = true;
    });
    // Under way once its first images are in the folder.
    while (!transferDone && searchtest::fileNames(into.path()).size() < 10) std::this_thread::sleep_for(1ms);
    const bool startedBeforeTheSearch = !transferDone;

    PacsSearch search;
    search.runNow(screens::namePatternFor("Bravo"), std::nullopt);
    const bool previewBeforeTheTransferEnded = !transferDone;
    queue.join();

    EXPECT_TRUE(startedBeforeTheSearch);
    EXPECT_TRUE(previewBeforeTheTransferEnded);
    const auto results = search.snapshot().results;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(search.previewRetrievals(), 1);
    EXPECT_TRUE(results.front()->previewImage());
    EXPECT_TRUE(transfer.outcome) << transfer.outcome.message;
    EXPECT_EQ(transfer.receivedFiles.size(), 1000u);
    EXPECT_EQ(searchtest::fileNames(into.path()).size(), 1000u);
  }
}

TEST_F(SearchSuite, APacsThatNeverAnswersEndsTheSearchWithItsMessage) {
  testsupport::OrthancServer silent;
  silent.process().suspend();
  searchtest::configureFor(silent, archive_->listenerPort(), 2);
  PacsSearch search;
  search.runNow(screens::namePatternFor("Al"), std::nullopt);
  silent.process().resume();
  const auto snapshot = search.snapshot();
  EXPECT_FALSE(snapshot.searching);
  EXPECT_TRUE(snapshot.results.empty());
  EXPECT_FALSE(snapshot.failureMessage.empty());
}


TEST_F(SearchSuite, FramesOfAMultiFrameObjectCountTowardsTheThreeImages) {
  // Each series is one enhanced object: only its Number of Frames tells
  // whether it makes a volume.
  struct Case {
    const char* description;
    int frames;
    bool found;
  };
  const Case cases[] = {{"Enhanced five", 5, true}, {"Enhanced two", 2, false}};
  tools::SyntheticSeriesRecipe recipe;
  recipe.patientName = "Delta^Dora";
  recipe.patientID = "P-DORA";
  recipe.birthDate = "19800505";
  recipe.sopClassUID = tools::kEnhancedCTImageStorage;
  recipe.multiFrame = true;
  recipe.columns = 64;
  recipe.rows = 32;
  for (const auto& c : cases) {
    recipe.seriesDescription = c.description;
    recipe.images = c.frames;
    recipe.seriesInstanceUID = tools::makeUID();
    archive_->server().load(searchtest::writeSeries(recipe, archive_->dataFolder()));
  }

  PacsSearch search;
  search.runNow(screens::namePatternFor("Delta"), std::nullopt);
  const auto snapshot = search.snapshot();
  ASSERT_TRUE(snapshot.failureMessage.empty()) << snapshot.failureMessage;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto it = std::find_if(snapshot.results.begin(), snapshot.results.end(),
                                 [&](const auto& s) { return descriptionOf(*s) == c.description; });
    ASSERT_EQ(it != snapshot.results.end(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*it)->imageCount(), 1);  // one object to retrieve
    EXPECT_EQ((*it)->imageAxialSizeZ(), c.frames);
    // The preview's retrieval stores the object under the series' modality.
    EXPECT_TRUE((*it)->previewImage());
  }
}

// "All archives": the default DIMSE archive first, then a DICOMweb one;
// every result names its archive and gets its preview from it.
TEST_F(SearchSuite, AllArchivesAskEveryArchiveAndNameTheirResults) {
  testsupport::PacsServerOptions options;
  options.dicomWeb = true;
  testsupport::OrthancServer webServer(options);
  tools::SyntheticSeriesRecipe alpaca;
  alpaca.patientName = "Alpaca^Web";
  alpaca.patientID = "P-ALPACA";
  alpaca.seriesDescription = "Neck";
  alpaca.images = 4;
  alpaca.columns = 64;
  alpaca.rows = 32;
  webServer.load(searchtest::writeSeries(alpaca, archive_->dataFolder()));

  auto& defaults = platform::UserDefaults::standard();
  auto list = pacs::ArchiveList::load(defaults);
  pacs::Archive web;
  web.name = "Teaching";
  web.kind = pacs::ArchiveKind::DicomWeb;
  web.web.baseUrl = webServer.dicomWebUrl();
  web.web.timeoutSeconds = 10;
  list.archives.insert(list.archives.begin(), web);  // listed first, yet not the default
  list.store(defaults);

  PacsSearch search;
  search.setArchive(std::nullopt);
  search.runNow(screens::namePatternFor("alp"), std::nullopt);
  const auto snapshot = search.snapshot();
  defaults.removeObject("Archives");
  defaults.removeObject("DefaultArchive");
  EXPECT_EQ(snapshot.failureMessage, "");
  auto names = descriptions(snapshot.results);
  ASSERT_EQ(names.size(), 4u);
  std::sort(names.begin(), names.begin() + 2);  // the two CT series of the PACS come in its order
  EXPECT_EQ(names, (std::vector<std::string>{"Abdomen", "Head", "T1", "Neck"}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(snapshot.results[i]->archiveName(), pacs::kFirstArchiveName);
  EXPECT_EQ(snapshot.results[3]->archiveName(), "Teaching");
  for (const auto& s : snapshot.results) {
    ASSERT_TRUE(s->previewImage()) << descriptionOf(*s);
    EXPECT_EQ(s->previewImage()->width(), 128) << descriptionOf(*s);
  }

  // One archive by its name.
  PacsSearch teachingOnly;
  list.store(defaults);
  teachingOnly.setArchive("Teaching");
  teachingOnly.runNow(screens::namePatternFor("alp"), std::nullopt);
  defaults.removeObject("Archives");
  defaults.removeObject("DefaultArchive");
  EXPECT_EQ(descriptions(teachingOnly.snapshot().results), std::vector<std::string>{"Neck"});
}

// A patient with many series (thousands at some sites, one image query
// each): the search tells how far it has come, stops between series when
// asked and keeps what it found, and makes previews only for the first ones.
TEST_F(SearchSuite, AManySeriesSearchTellsProgressStopsWhenAskedAndBoundsItsPreviews) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.patientName = "Echo^Many";
  recipe.patientID = "P-MANY";
  recipe.birthDate = "19700707";
  recipe.images = 3;
  recipe.columns = 8;
  recipe.rows = 8;
  constexpr int kSeries = 8;
  for (int i = 0; i < kSeries; ++i) {
    recipe.seriesDescription = "Many " + std::to_string(i);
    recipe.seriesInstanceUID = tools::makeUID();
    archive_->server().load(searchtest::writeSeries(recipe, archive_->dataFolder()));
  }

  PacsSearch search;
  search.setPreviewLimit(2);
  std::vector<std::pair<int, int>> told;
  search.setChangeHandler([&] {
    const auto s = search.snapshot();
    if (s.searching && s.seriesTotal > 0) told.emplace_back(s.seriesChecked, s.seriesTotal);
  });
  search.runNow(screens::namePatternFor("Echo"), std::nullopt);
  const auto snapshot = search.snapshot();
  ASSERT_TRUE(snapshot.failureMessage.empty()) << snapshot.failureMessage;
  EXPECT_EQ(snapshot.results.size(), std::size_t(kSeries));
  EXPECT_EQ(search.previewRetrievals(), 2);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), std::make_pair(kSeries, kSeries));
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end())) << told.size();
  EXPECT_EQ(snapshot.seriesTotal, 0);  // no count once it has ended

  // Stopped after three series: three image queries, and what they found.
  pacs::PacsCommands commands;
  int checked = 0;
  commands.setSearchWatch({[&] { return checked >= 3; }, [&](int done, int) { checked = std::max(checked, done + 1); }});
  const auto found = commands.findPatientsWithName(screens::namePatternFor("Echo"), "", "CT");
  EXPECT_EQ(found.outcome.kind, platform::OutcomeKind::Cancelled);
  EXPECT_EQ(found.series.size(), 3u);
  const auto& queries = commands.lastSearchQueries();
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "IMAGE"), 3) << queries.size();
}

// The same on the web: a QIDO-RS search through pages of many series tells
// how far it has come, stops between series when asked, and a stop ends a
// request the archive is slow to answer at once.
TEST_F(SearchSuite, AManySeriesWebSearchTellsProgressAndStopsAtOnce) {
  testsupport::PacsServerOptions options;
  options.dicomWeb = true;
  testsupport::OrthancServer webServer(options);
  tools::SyntheticSeriesRecipe recipe;
  recipe.patientName = "Webster^Many";
  recipe.patientID = "P-WEBMANY";
  recipe.images = 3;
  recipe.columns = 8;
  recipe.rows = 8;
  constexpr int kSeries = 12;
  for (int i = 0; i < kSeries; ++i) {
    recipe.seriesDescription = "Web " + std::to_string(i);
    recipe.seriesInstanceUID = tools::makeUID();
    webServer.load(searchtest::writeSeries(recipe, archive_->dataFolder()));
  }
  pacs::Archive web;
  web.name = "Web";
  web.kind = pacs::ArchiveKind::DicomWeb;
  web.web.baseUrl = webServer.dicomWebUrl();
  web.web.timeoutSeconds = 30;

  // The search screen's count, with the web archive as the default.
  auto& defaults = platform::UserDefaults::standard();
  pacs::ArchiveList{{web}, "Web"}.store(defaults);
  PacsSearch search;
  search.setPreviewLimit(1);
  std::vector<std::pair<int, int>> told;
  search.setChangeHandler([&] {
    const auto s = search.snapshot();
    if (s.searching && s.seriesTotal > 0) told.emplace_back(s.seriesChecked, s.seriesTotal);
  });
  search.runNow(screens::namePatternFor("Webster"), std::nullopt);
  defaults.removeObject("Archives");
  defaults.removeObject("DefaultArchive");
  const auto snapshot = search.snapshot();
  ASSERT_TRUE(snapshot.failureMessage.empty()) << snapshot.failureMessage;
  EXPECT_EQ(snapshot.results.size(), std::size_t(kSeries));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), std::make_pair(kSeries, kSeries));
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end())) << told.size();
  EXPECT_EQ(snapshot.seriesTotal, 0);

  // Pages of five series; stopped once the fourth series is reached: the
  // three checked before are kept, no image query is made for the fourth.
  pacs::DicomWebSearch paged(web.web);
  paged.setPageSize(5);
  int reached = -1;
  paged.setWatch({[&] { return reached >= 3; }, [&](int checked, int) { reached = std::max(reached, checked); }});
  const auto found = paged.run(screens::namePatternFor("Webster"), "", "CT");
  EXPECT_EQ(paged.outcome().kind, platform::OutcomeKind::Cancelled) << paged.outcome().message;
  EXPECT_EQ(found.size(), 3u);
  const auto& requests = paged.requests();
  const auto count = [&](const char* text) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const std::string& r) { return r.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("/series?"), 3) << "12 series in pages of 5";
  EXPECT_EQ(count("/instances?"), 3);

  // An archive that stops answering: the stop ends the waiting request at
  // once, well within the time limit.
  std::atomic<bool> stopNow{false};
  pacs::PacsCommands commands;
  commands.setArchive(web);
  commands.setSearchWatch({[&] { return stopNow.load(); }, {}});
  webServer.process().suspend();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stopNow = true;
  });
  const auto asked = std::chrono::steady_clock::now();
  const auto none = commands.findPatientsWithName(screens::namePatternFor("Webster"), "");
  const auto waited = std::chrono::steady_clock::now() - asked;
  stopper.join();
  webServer.process().resume();
  EXPECT_EQ(none.outcome.kind, platform::OutcomeKind::Cancelled) << none.outcome.message;
  EXPECT_TRUE(none.series.empty());
  EXPECT_LT(waited, 5s);
}

}  // namespace
