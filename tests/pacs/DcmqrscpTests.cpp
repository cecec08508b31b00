// Retrievals and a hierarchical query against DCMTK's dcmqrscp (fork mode),
// which insists on the unique keys of the levels above the one asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "pacs/PacsCommands.h"
#include "pacs/SCU.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

// One dcmqrscp archive for the whole suite, started once with a 4-image series loaded. Each test
// then points the viewer at it with configureFor.
class DcmqrscpSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A free port for the viewer's own listener, which receives the images a C-MOVE sends back;
    // the server's options are built to know it.
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<testsupport::DcmqrscpServer>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-qr-data");
    recipe_ = std::make_unique<tools::SyntheticSeriesRecipe>();
    recipe_->patientName = "Strict^Archive";
    recipe_->patientID = "P-STRICT";
    recipe_->studyInstanceUID = tools::makeUID();
    recipe_->seriesInstanceUID = tools::makeUID();
    recipe_->images = 4;
    // The SOP UIDs are fixed in advance, so the tests can predict the retrieved file names as
    // "CT." plus the UID.
    recipe_->sopInstanceUIDs = {tools::makeUID(), tools::makeUID(), tools::makeUID(), tools::makeUID()};
    server_->load(pacstest::writeSeries(*recipe_, data_->path()));
  }
  static void TearDownTestSuite() {
    // The server goes first, so it is stopped before its data folder is removed.
    server_.reset();
    data_.reset();
    recipe_.reset();
  }

  static inline unsigned int listenerPort_ = 0;
  static inline std::unique_ptr<testsupport::DcmqrscpServer> server_;
  static inline std::unique_ptr<testsupport::ScratchDir> data_;
  static inline std::unique_ptr<tools::SyntheticSeriesRecipe> recipe_;
};

TEST_F(DcmqrscpSuite, SeriesRetrievalWithUpperKeysUnderBothModels) {
  struct Case {
    int model;
    bool withPatientID;
  };
  // The configured model changes per case, and patient ID is given only in the first. Each case
  // must still bring back all four images.
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.model);
    pacstest::configureFor(*server_, listenerPort_, c.model);
    testsupport::ScratchDir out("tavrin-qr-move");
    pacs::PacsCommands commands;
    const auto result = commands.moveSeries(recipe_->seriesInstanceUID, out.path(), recipe_->studyInstanceUID,
                                            c.withPatientID ? recipe_->patientID : std::string());
    ASSERT_TRUE(result.outcome) << result.outcome.message;
    std::vector<std::string> expected;
    // expected is sorted so it matches the order fileNames returns.
    for (const auto& uid : recipe_->sopInstanceUIDs) expected.push_back("CT." + uid);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pacstest::fileNames(out.path()), expected);
  }
}

TEST_F(DcmqrscpSuite, ImageRetrievalNeedsAndGetsTheStudyAndSeries) {
  pacstest::configureFor(*server_, listenerPort_, 1);
  testsupport::ScratchDir out("tavrin-qr-move");
  pacs::PacsCommands commands;
  // An image-level retrieval passes both upper unique keys, the study and the series UID.
  const auto result =
      commands.moveImageWith(recipe_->sopInstanceUIDs[1], out.path(), recipe_->studyInstanceUID, recipe_->seriesInstanceUID);
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out.path()), std::vector<std::string>{"CT." + recipe_->sopInstanceUIDs[1]});
}

TEST_F(DcmqrscpSuite, HierarchicalSeriesAndImageQueries) {
  pacstest::configureFor(*server_, listenerPort_, 1);
  auto scu = pacs::PacsCommands::createSCU();
  // A series-level query with the study UID as the upper unique key. The empty values ask the
  // archive to return those attributes.
  pacs::KeyMap seriesKeys{{DCM_QueryRetrieveLevel, "SERIES"},
                          {DCM_StudyInstanceUID, recipe_->studyInstanceUID.c_str()},
                          {DCM_SeriesInstanceUID, ""},
                          {DCM_Modality, ""}};
  const auto seriesFound = scu->find(seriesKeys);
  const auto& series = seriesFound.responses;
  ASSERT_TRUE(seriesFound.outcome) << seriesFound.outcome.message;
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].at(DCM_SeriesInstanceUID), recipe_->seriesInstanceUID.c_str());
  EXPECT_EQ(series[0].at(DCM_Modality), "CT");

  // An image-level query needs both the study and the series UID above it.
  pacs::KeyMap imageKeys{{DCM_QueryRetrieveLevel, "IMAGE"},
                         {DCM_StudyInstanceUID, recipe_->studyInstanceUID.c_str()},
                         {DCM_SeriesInstanceUID, recipe_->seriesInstanceUID.c_str()},
                         {DCM_SOPInstanceUID, ""}};
  const auto images = scu->find(imageKeys);
  EXPECT_EQ(images.responses.size(), 4u);
  EXPECT_TRUE(images.outcome) << images.outcome.message;
}

TEST_F(DcmqrscpSuite, QueryTheArchiveRefusesIsReportedAsFailure) {
  // No study given for a series-level query: the archive refuses it, and
  // the caller learns that instead of an empty result.
  pacstest::configureFor(*server_, listenerPort_, 1);
  auto scu = pacs::PacsCommands::createSCU();
  pacs::KeyMap keys{{DCM_QueryRetrieveLevel, "SERIES"}, {DCM_SeriesInstanceUID, ""}};
  const auto found = scu->find(keys);
  EXPECT_TRUE(found.responses.empty());
  EXPECT_FALSE(found.outcome);
  // rfind(..., 0) == 0 is a prefix check; the message starts with this text and goes on with the
  // status code.
  EXPECT_EQ(found.outcome.message.rfind("PACS reported failure 0x", 0), 0u) << found.outcome.message;
}

TEST_F(DcmqrscpSuite, TwoConcurrentMovesOfTwoSeriesEachFillOnlyTheirOwnFolder) {
  // Two threads move two series of one study at once; the storage
  // associations of both come to our one listening port and each must end
  // in the folder of the C-MOVE that asked for it.
  pacstest::configureFor(*server_, listenerPort_, 1);
  tools::SyntheticSeriesRecipe recipes[2];
  const std::string study = tools::makeUID();
  for (auto& recipe : recipes) {
    recipe.patientName = "Twin^Series";
    recipe.patientID = "P-TWIN";
    recipe.studyInstanceUID = study;
    recipe.seriesInstanceUID = tools::makeUID();
    // Both series share one study and have 60 images each, so the two moves last long enough to
    // run at once.
    recipe.images = 60;
    for (int i = 0; i < recipe.images; ++i) recipe.sopInstanceUIDs.push_back(tools::makeUID());
    server_->load(pacstest::writeSeries(recipe, data_->path()));
  }

  const testsupport::ScratchDir outs[2] = {testsupport::ScratchDir("tavrin-qr-twin"),
                                           testsupport::ScratchDir("tavrin-qr-twin")};
  pacs::RetrievalResult results[2];
  // The latch lets both threads go only once both have arrived, so the two C-MOVEs start together.
  std::latch start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own PacsCommands; what they share is the one listening port.
      pacs::PacsCommands commands;
      start.arrive_and_wait();
      // Each thread writes only its own results slot, which is read after join.
      results[i] = commands.moveSeries(recipes[i].seriesInstanceUID, outs[i].path(), study);
    });
  }
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i].outcome) << results[i].outcome.message;
    // No image of either move was refused.
    EXPECT_EQ(results[i].refused, 0);
    std::vector<std::string> expected;
    for (const auto& uid : recipes[i].sopInstanceUIDs) expected.push_back("CT." + uid);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pacstest::fileNames(outs[i].path()), expected);
  }
}

TEST_F(DcmqrscpSuite, UnknownCalledTitleIsRejected) {
  pacstest::configureFor(*server_, listenerPort_, 1);
  // The called AE title is replaced with one the archive doesn't know, so the echo is rejected and
  // the message names that title.
  platform::UserDefaults::standard().setString("DicomServerAETitle", "NOT_THERE");
  pacs::PacsCommands commands;
  const auto echoed = commands.echo();
  EXPECT_FALSE(echoed);
  EXPECT_EQ(echoed.message, "Association rejected by NOT_THERE");
}

}  // namespace
