// Searches and retrievals against a real Orthanc on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "model/Image.h"
#include "model/Series.h"
#include "pacs/PacsCommands.h"
#include "pacs/SCU.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

using pacs::PacsCommands;
using testsupport::OrthancServer;

// One Orthanc for the suite, holding:
//   Search^One (born 19700101): CT "Chest" with five images (Slice Location
//     12.7, -3.9, none, 4, 5.5), CT "Scout" with two images, MR (no
//     description) with three images.
//   Search^NoBirth (no birth date): CT with three images.
//   Enhanced^Patient: one Enhanced CT object.
class OrthancSuite : public ::testing::Test {
 protected:
  // Runs once before any test: picks a free port for the viewer's listener, starts Orthanc with
  // options that know the viewer, then writes each synthetic series into one scratch directory and
  // loads it into the server. The scout and MR recipes copy the chest recipe, so all three series
  // share the patient, birth date and study.
  static void SetUpTestSuite() {
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<OrthancServer>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-pacs-data");

    tools::SyntheticSeriesRecipe chest;
    chest.patientName = "Search^One";
    chest.patientID = "P-ONE";
    chest.birthDate = "19700101";
    chest.studyInstanceUID = tools::makeUID();
    chest.seriesInstanceUID = tools::makeUID();
    chest.seriesDescription = "Chest";
    chest.images = 5;
    // The third image has no location. The others are chosen with fractions and a negative value,
    // so truncation toward zero is visible in the image-record test.
    chest.sliceLocations = {12.7, -3.9, std::nullopt, 4.0, 5.5};
    chest.sopInstanceUIDs = {tools::makeUID(), tools::makeUID(), tools::makeUID(), tools::makeUID(), tools::makeUID()};
    // Kept for the whole suite because tests compare found series, study and SOP UIDs against this
    // recipe.
    chest_ = std::make_unique<tools::SyntheticSeriesRecipe>(chest);
    server_->load(pacstest::writeSeries(chest, data_->path()));

    // The copied slice locations and SOP UIDs were sized for the chest's five images, so they are
    // cleared for a two-image series.
    tools::SyntheticSeriesRecipe scout = chest;
    scout.seriesInstanceUID = tools::makeUID();
    scout.seriesDescription = "Scout";
    scout.images = 2;
    scout.sliceLocations.clear();
    scout.sopInstanceUIDs.clear();
    server_->load(pacstest::writeSeries(scout, data_->path()));

    tools::SyntheticSeriesRecipe mr = chest;
    mr.seriesInstanceUID = tools::makeUID();
    mr.modality = "MR";
    mr.sopClassUID = tools::kMRImageStorage;
    // Left empty so the search test can show that a missing description reads back as an empty
    // string.
    mr.seriesDescription = "";
    mr.images = 3;
    mr.sliceLocations.clear();
    mr.sopInstanceUIDs.clear();
    // Only the series UID is kept, since the MR series is checked by UID alone.
    mrSeriesUID_ = std::make_unique<std::string>(mr.seriesInstanceUID);
    server_->load(pacstest::writeSeries(mr, data_->path()));

    tools::SyntheticSeriesRecipe noBirth;
    noBirth.patientName = "Search^NoBirth";
    noBirth.patientID = "P-NOBIRTH";
    noBirth.birthDate = "";
    noBirth.images = 3;
    server_->load(pacstest::writeSeries(noBirth, data_->path()));

    tools::SyntheticSeriesRecipe enhanced;
    enhanced.patientName = "Enhanced^Patient";
    enhanced.patientID = "P-ENH";
    // Uses the Enhanced CT storage class, which the retrieval test expects to be filed under the
    // plain "CT." prefix.
    enhanced.sopClassUID = tools::kEnhancedCTImageStorage;
    enhanced.images = 1;
    enhanced.sopInstanceUIDs = {tools::makeUID()};
    enhanced_ = std::make_unique<tools::SyntheticSeriesRecipe>(enhanced);
    server_->load(pacstest::writeSeries(enhanced, data_->path()));
  }

  // Releases the server before the scratch directory that holds the files it loaded, then drops
  // the recipes.
  static void TearDownTestSuite() {
    server_.reset();
    data_.reset();
    chest_.reset();
    enhanced_.reset();
    mrSeriesUID_.reset();
  }

  // Runs before each test and applies the server's connection settings again, because some tests
  // change UserDefaults (AE titles, ports) and would otherwise affect later tests.
  void SetUp() override { pacstest::configureFor(*server_, listenerPort_); }

  // Keys images by SOP Instance UID so tests can look them up in recipe order whatever order the
  // series returns them in. An image without a UID is stored under "", and a repeated key keeps
  // the last image.
  static std::map<std::string, std::shared_ptr<model::Image>> imagesByUID(const model::Series& series) {
    std::map<std::string, std::shared_ptr<model::Image>> map;
    for (const auto& image : series.images()) map[image->sopInstanceUID().value_or("")] = image;
    return map;
  }

  // Static so that one server and one data set serve every test. The unique_ptrs let them be built
  // in SetUpTestSuite and released in TearDownTestSuite.
  static inline unsigned int listenerPort_ = 0;
  static inline std::unique_ptr<OrthancServer> server_;
  static inline std::unique_ptr<testsupport::ScratchDir> data_;
  static inline std::unique_ptr<tools::SyntheticSeriesRecipe> chest_;
  static inline std::unique_ptr<tools::SyntheticSeriesRecipe> enhanced_;
  static inline std::unique_ptr<std::string> mrSeriesUID_;
};

TEST_F(OrthancSuite, SearchGivesSeriesWithThreeOrMoreImagesCtBeforeMr) {
  PacsCommands commands;
  const auto search = commands.findPatientsWithName("Search^One", "19700101");
  const auto& found = search.series;
  ASSERT_TRUE(search.outcome) << search.outcome.message;
  // Chest (5 images) and MR (3) pass the three-image threshold. The Scout has only 2 images.
  ASSERT_EQ(found.size(), 2u);  // the two-image scout is left out
  EXPECT_EQ(found[0]->seriesModality(), "CT");
  EXPECT_EQ(found[0]->seriesInstanceUID(), chest_->seriesInstanceUID);
  EXPECT_EQ(found[0]->seriesDescription(), "Chest");
  EXPECT_EQ(found[0]->patientName(), "Search^One");
  // The axial size equals the number of images in the series.
  EXPECT_EQ(found[0]->imageAxialSizeZ(), 5);
  EXPECT_EQ(found[0]->studyInstanceUID(), chest_->studyInstanceUID);
  EXPECT_EQ(found[0]->patientID(), "P-ONE");
  ASSERT_TRUE(found[0]->patientBirthDate().has_value());
  EXPECT_TRUE(found[0]->timeStamp().has_value());
  EXPECT_EQ(found[0]->managedObjectContext(), nullptr);

  EXPECT_EQ(found[1]->seriesModality(), "MR");
  EXPECT_EQ(found[1]->seriesInstanceUID(), *mrSeriesUID_);
  // A description the PACS does not have reads as empty, not as missing.
  EXPECT_EQ(found[1]->seriesDescription(), std::optional<std::string>(""));
  EXPECT_EQ(found[1]->imageAxialSizeZ(), 3);
}

// Checks each image's z position against the chest recipe, matched by SOP UID rather than by
// position in the series.
TEST_F(OrthancSuite, ImageRecordsTakeTruncatedSliceLocationOrTheirIndex) {
  PacsCommands commands;
  const auto found = commands.findPatientsWithName("Search^One", "19700101", "CT").series;
  ASSERT_EQ(found.size(), 1u);
  const auto images = imagesByUID(*found[0]);
  ASSERT_EQ(images.size(), 5u);
  // Locations are truncated toward zero: 12.7 becomes 12, -3.9 becomes -3 (not -4), and 5.5
  // becomes 5. 4.0 stays 4.
  const std::vector<std::optional<float>> expected = {12.f, -3.f, std::nullopt, 4.f, 5.f};
  // Indices are collected so the test can check that the five records use 0 to 4 exactly once
  // each.
  std::set<int> indices;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& image = images.at(chest_->sopInstanceUIDs[i]);
    ASSERT_TRUE(image->index().has_value());
    indices.insert(*image->index());
    EXPECT_EQ(image->series(), found[0]);
    if (expected[i]) {
      EXPECT_EQ(image->zPosition(), expected[i]);
    } else {
      // For the image without a Slice Location, the z position falls back to its index, whatever
      // that index turned out to be.
      EXPECT_EQ(image->zPosition(), static_cast<float>(*image->index()));  // missing location: the index
    }
  }
  EXPECT_EQ(indices, (std::set<int>{0, 1, 2, 3, 4}));
}

TEST_F(OrthancSuite, EmptyBirthDateGivesSeriesWithoutBirthDate) {
  PacsCommands commands;
  // An empty birth date in the query still finds the patient. The stored patient has no birth
  // date, so the series has none either.
  const auto found = commands.findPatientsWithName("Search^NoBirth", "").series;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0]->patientBirthDate().has_value());
}

TEST_F(OrthancSuite, NonAsciiNameMatchesOnlyNamesOfItsShapeNeverEveryPatient) {
  PacsCommands commands;
  // The name is UTF-8 encoded. No stored patient has this shape, so the result is empty but still
  // a success.
  const auto mueller = commands.findPatientsWithName("M\xC3\xBCller", "");
  EXPECT_TRUE(mueller.series.empty());
  EXPECT_TRUE(mueller.outcome) << mueller.outcome.message;
  // "Séarch" is Search^One's and Search^NoBirth's shape once accents are set aside.
  std::set<std::string> patients;
  // The literal is split because 'a' is a hex digit: written as one piece, "\xA9a" would be read
  // as a single escape.
  for (const auto& s : commands.findPatientsWithName("S\xC3\xA9" "arch", "").series) patients.insert(s->patientName().value_or(""));
  EXPECT_EQ(patients, (std::set<std::string>{"Search^One", "Search^NoBirth"}));
}

TEST_F(OrthancSuite, FindReturnsEveryAttributeOfTheResponseInKeyOrder) {
  // Calls the SCU directly, so the raw C-FIND responses come back without PacsCommands' series
  // filtering.
  auto scu = PacsCommands::createSCU();
  pacs::KeyMap keys;
  // Filled out of order on purpose; the map sends them in tag order.
  keys[DCM_SeriesInstanceUID] = "";
  keys[DCM_PatientName] = "Search^One";
  keys[DCM_QueryRetrieveLevel] = "SERIES";
  // At SERIES level with Modality CT, both CT series of Search^One match, Chest and Scout, which
  // gives two responses. The Scout is not dropped here.
  keys[DCM_Modality] = "CT";
  const auto found = scu->find(keys);
  const auto& responses = found.responses;
  ASSERT_TRUE(found.outcome) << found.outcome.message;
  ASSERT_EQ(responses.size(), 2u);
  for (const auto& r : responses) {
    EXPECT_EQ(r.at(DCM_PatientName), "Search^One");
    // Retrieve AE Title was not among the keys sent, yet it is kept in each response.
    EXPECT_TRUE(r.count(DCM_RetrieveAETitle)) << "attributes not asked for are kept";
  }
}

TEST_F(OrthancSuite, NoMatchIsAnEmptySuccess) {
  PacsCommands commands;
  const auto nobody = commands.findPatientsWithName("Nobody^Here", "");
  EXPECT_TRUE(nobody.series.empty());
  // A query that matches nothing still reports a successful outcome.
  EXPECT_TRUE(nobody.outcome);
}

TEST_F(OrthancSuite, SeriesRetrievalWritesOneNamedFilePerImage) {
  testsupport::ScratchDir out("tavrin-move");
  PacsCommands commands;
  // Passes study and patient IDs as upper keys along with the series UID.
  const auto result = commands.moveSeries(chest_->seriesInstanceUID, out.path(), chest_->studyInstanceUID, chest_->patientID);
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  std::vector<std::string> expected;
  // Each file is named after its modality and SOP Instance UID. The list is sorted so the
  // comparison does not depend on recipe order.
  for (const auto& uid : chest_->sopInstanceUIDs) expected.push_back("CT." + uid);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pacstest::fileNames(out.path()), expected);
  EXPECT_EQ(result.receivedFiles.size(), 5u);

  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile((out.path() + "/" + expected[0]).c_str()).good());
  OFString source;
  // Reads the Source Application Entity Title from the file's meta header.
  file.getMetaInfo()->findAndGetOFString(DCM_SourceApplicationEntityTitle, source);
  EXPECT_EQ(source, "CONQUESTSVR1");
}

TEST_F(OrthancSuite, SeriesRetrievalWithoutUpperKeysStillWorks) {
  testsupport::ScratchDir out("tavrin-move");
  PacsCommands commands;
  // Only the series UID is given, with no study or patient keys.
  const auto result = commands.moveSeries(chest_->seriesInstanceUID, out.path());
  EXPECT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out.path()).size(), 5u);
}

TEST_F(OrthancSuite, ImageRetrievalsReuseTheListenerPortOneAfterAnother) {
  // The previous association's port may be in TIME_WAIT; the listener
  // must bind all the same.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testsupport::ScratchDir out("tavrin-move");
    PacsCommands commands;
    // Three moves in a row use the same listener port. A failure to rebind would show up in a
    // later round.
    const auto result = commands.moveImageWith(chest_->sopInstanceUIDs[2], out.path(), chest_->studyInstanceUID,
                                               chest_->seriesInstanceUID);
    ASSERT_TRUE(result.outcome) << result.outcome.message;
    EXPECT_EQ(pacstest::fileNames(out.path()), std::vector<std::string>{"CT." + chest_->sopInstanceUIDs[2]});
  }
}

TEST_F(OrthancSuite, EnhancedCtIsStoredUnderItsModalityLikeAnyImage) {
  testsupport::ScratchDir out("tavrin-move");
  PacsCommands commands;
  // No study or series keys are passed, only the SOP Instance UID.
  const auto result = commands.moveImageWith(enhanced_->sopInstanceUIDs[0], out.path());
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out.path()), std::vector<std::string>{"CT." + enhanced_->sopInstanceUIDs[0]});
}

TEST_F(OrthancSuite, ConcurrentRetrievalsAreSerialisedAndBothComplete) {
  testsupport::ScratchDir outA("tavrin-move");
  testsupport::ScratchDir outB("tavrin-move");
  PacsCommands a, b;
  pacs::RetrievalResult resultA, resultB;
  // Both lambdas capture by reference. The results are read only after both joins, so each thread
  // has finished writing its result.
  std::thread ta([&] { resultA = a.moveSeries(chest_->seriesInstanceUID, outA.path(), chest_->studyInstanceUID); });
  std::thread tb([&] { resultB = b.moveImageWith(chest_->sopInstanceUIDs[0], outB.path()); });
  ta.join();
  tb.join();
  EXPECT_TRUE(resultA.outcome) << resultA.outcome.message;
  EXPECT_TRUE(resultB.outcome) << resultB.outcome.message;
  EXPECT_EQ(pacstest::fileNames(outA.path()).size(), 5u);
  EXPECT_EQ(pacstest::fileNames(outB.path()).size(), 1u);
}

TEST_F(OrthancSuite, ListenerPortZeroSendsTheMoveButReceivesNothing) {
  // With port 0 the viewer has no listener, so the move request goes out but nothing can arrive.
  platform::UserDefaults::standard().setInteger("ViewerPort", 0);
  testsupport::ScratchDir out("tavrin-move");
  auto scu = PacsCommands::createSCU();
  pacs::KeyMap keys{{DCM_QueryRetrieveLevel, "IMAGE"}, {DCM_SOPInstanceUID, chest_->sopInstanceUIDs[0].c_str()}};
  const auto result = scu->move(keys, out.path());
  // The association itself succeeds, yet the outcome fails, because the server reports that
  // delivery failed.
  EXPECT_TRUE(result.associated);
  EXPECT_TRUE(pacstest::fileNames(out.path()).empty());
  // Orthanc could not deliver to the (closed) destination and says so.
  EXPECT_FALSE(result.outcome);
}

TEST_F(OrthancSuite, RetrievalThatCannotStartReturnsOneAtOnce) {
  auto scu = PacsCommands::createSCU();
  pacs::KeyMap keys{{DCM_QueryRetrieveLevel, "IMAGE"}, {DCM_SOPInstanceUID, chest_->sopInstanceUIDs[0].c_str()}};
  // A destination folder that does not exist stops the move before any association is made.
  const auto noFolder = scu->move(keys, "/nonexistent/folder");
  EXPECT_FALSE(noFolder.associated);
  EXPECT_FALSE(noFolder.outcome);
  // Skipped when running as root, because root may bind low ports.
  if (geteuid() != 0) {
    testsupport::ScratchDir out("tavrin-move");
    // Ports below 1024 are privileged on Unix, so the listener cannot bind 104 without super-user
    // rights.
    scu->viewerPort = 104;
    const auto lowPort = scu->move(keys, out.path());
    EXPECT_FALSE(lowPort.associated);
    EXPECT_EQ(lowPort.outcome.message, "Port 104 needs super-user rights");
  }
}

TEST_F(OrthancSuite, EchoAndItsFailuresAreReported) {
  PacsCommands commands;
  const auto echoed = commands.echo();
  EXPECT_TRUE(echoed) << echoed.message;
  // With a called AE title the server does not answer to, the echo is rejected, and the message
  // names that title.
  platform::UserDefaults::standard().setString("DicomServerAETitle", "WRONGTITLE");
  const auto rejected = commands.echo();
  EXPECT_FALSE(rejected);
  EXPECT_EQ(rejected.message, "Association rejected by WRONGTITLE");
}

// Failures reach the caller as an outcome; the process goes on.
TEST_F(OrthancSuite, FailuresAreReportedNotHidden) {
  // Each case changes one setting, then checks that both a search and a move fail and leave no
  // files behind.
  struct Case {
    const char* name;
    std::function<void()> configure;
    std::string message;
  };
  // Chosen as free and never listened on, so connecting to it fails.
  const unsigned int closedPort = testsupport::freeTcpPort();
  auto& defaults = platform::UserDefaults::standard();
  const std::vector<Case> cases = {
      {"nobody listens", [&] { defaults.setInteger("DicomServerPort", closedPort); },
       "Could not connect to PACS at 127.0.0.1:" + std::to_string(closedPort)},
      {"wrong called title", [&] { defaults.setString("DicomServerAETitle", "NOT_ORTHANC"); },
       "Association rejected by NOT_ORTHANC"},
      {"unknown calling title", [&] { defaults.setString("ViewerAETitle", "STRANGER"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applied again before each case so that the previous case's setting does not carry over.
    pacstest::configureFor(*server_, listenerPort_);
    c.configure();
    PacsCommands commands;
    const auto found = commands.findPatientsWithName("Search^One", "19700101");
    EXPECT_TRUE(found.series.empty());
    EXPECT_FALSE(found.outcome);
    if (!c.message.empty()) {
      EXPECT_EQ(found.outcome.message, c.message);
    }
    testsupport::ScratchDir out("tavrin-move");
    // The same broken configuration must also make the move fail, and no file may be written.
    const auto moved = commands.moveSeries(chest_->seriesInstanceUID, out.path(), chest_->studyInstanceUID);
    EXPECT_FALSE(moved.outcome);
    if (!c.message.empty()) {
      EXPECT_EQ(moved.outcome.message, c.message);
    }
    EXPECT_TRUE(pacstest::fileNames(out.path()).empty());
  }
}

}  // namespace
