// The patient search against archives that keep to the query hierarchy
// (DCMTK's dcmqrscp, fork mode) and against a lenient one (Orthanc): the
// relational query comes first, the hierarchical walk takes over where it is
// turned down, and each PACS is remembered with the way that works.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "model/Image.h"
#include "model/Series.h"
#include "pacs/PacsCommands.h"
#include "pacs/PatientSearch.h"
#include "pacs/SCU.h"
#include "pacs/SearchMethodMemory.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

using pacs::PacsCommands;
using pacs::SearchMethod;
using pacs::SearchMethodMemory;

// SOP class given only to MR recipes in seriesOf; CT recipes keep whatever sopClassUID the recipe
// starts with.
const char* const kMRImageStorage = "1.2.840.10008.5.1.4.1.1.4";

// Builds one series recipe with a fresh series UID and one fresh SOP instance UID per image, so
// sopInstanceUIDs has `images` entries; the tests later match retrieved file names and image UIDs
// against that list.
tools::SyntheticSeriesRecipe seriesOf(const std::string& name, const std::string& id, const std::string& birthDate,
                                    const std::string& study, const std::string& modality, int images,
                                    const std::string& description) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.patientName = name;
  recipe.patientID = id;
  recipe.birthDate = birthDate;
  recipe.studyInstanceUID = study;
  recipe.seriesInstanceUID = tools::makeUID();
  recipe.modality = modality;
  // Only "MR" switches the SOP class; any other modality string leaves the recipe's default.
  if (modality == "MR") recipe.sopClassUID = kMRImageStorage;
  recipe.seriesDescription = description;
  recipe.images = images;
  // With images = 4 this pushes four distinct UIDs; an images value of zero or less leaves the
  // list empty.
  for (int i = 0; i < images; ++i) recipe.sopInstanceUIDs.push_back(tools::makeUID());
  return recipe;
}

// Two patients, each with a CT and an MR series in one study; Alice also has
// a two-image CT scout (never a result) and an MR in a second study.
std::vector<tools::SyntheticSeriesRecipe> twoPatients() {
  // Alice gets two study UIDs so her last MR sits in a study of its own; a walk must visit both
  // studies to find all her series.
  const std::string aliceStudy = tools::makeUID(), aliceStudy2 = tools::makeUID(), bobStudy = tools::makeUID();
  // Tests address these by position through recipe(i): 0 Alice CT chest, 1 Alice scout, 2 Alice MR
  // head, 3 Alice MR in the second study, 4 Bob CT, 5 Bob MR. Reordering them breaks every
  // expected list below.
  return {
      seriesOf("Walk^Alice", "P-ALICE", "19800101", aliceStudy, "CT", 4, "Chest"),
      seriesOf("Walk^Alice", "P-ALICE", "19800101", aliceStudy, "CT", 2, "Scout"),
      seriesOf("Walk^Alice", "P-ALICE", "19800101", aliceStudy, "MR", 3, "Head"),
      seriesOf("Walk^Alice", "P-ALICE", "19800101", aliceStudy2, "MR", 5, ""),
      seriesOf("Walk^Bob", "P-BOB", "19750505", bobStudy, "CT", 3, "Abdomen"),
      seriesOf("Walk^Bob", "P-BOB", "19750505", bobStudy, "MR", 4, "Knee"),
  };
}

// Host, port and AE title together form the key under which SearchMethodMemory files a method; the
// servers here listen on loopback.
pacs::PacsIdentity identityOf(const testsupport::PacsServer& server) {
  return {"127.0.0.1", server.dicomPort(), server.aeTitle()};
}

// A result as compared here: UID, modality, description, name, image count,
// study, patient ID.
struct Found {
  std::string uid, modality, description, name;
  int images;
  std::string study, patientID;
  // The defaulted comparison takes all seven fields, and EXPECT_EQ on vectors of Found also checks
  // the order in which the search returned the series.
  bool operator==(const Found&) const = default;
};

// Lets gtest print a mismatching Found; study UID and patient ID are not printed, so two values
// that differ only there look alike in the failure message.
std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << f.modality << " " << f.description << " " << f.name << " " << f.images << " " << f.uid;
}

// Missing attributes become empty strings and an image count of -1 rather than failing, so an
// attribute the PACS left out shows up as a field mismatch. The image count is read from
// imageAxialSizeZ.
std::vector<Found> summary(const std::vector<std::shared_ptr<model::Series>>& results) {
  std::vector<Found> out;
  for (const auto& s : results) {
    out.push_back({s->seriesInstanceUID().value_or(""), s->seriesModality().value_or(""),
                   s->seriesDescription().value_or(""), s->patientName().value_or(""),
                   s->imageAxialSizeZ().value_or(-1), s->studyInstanceUID().value_or(""),
                   s->patientID().value_or("")});
  }
  return out;
}

// dcmqrscp's index keeps no Series Description: an attribute the PACS does
// not return gives an empty description.
Found expected(const tools::SyntheticSeriesRecipe& recipe, bool withDescription = true) {
  return {recipe.seriesInstanceUID, recipe.modality, withDescription ? recipe.seriesDescription : std::string(),
          recipe.patientName, recipe.images,
          recipe.studyInstanceUID, recipe.patientID};
}

// For the strict archive, whose results carry no description.
Found expectedHere(const tools::SyntheticSeriesRecipe& recipe) { return expected(recipe, false); }

// One archive of a kind, loaded with two patients, shared by a suite.
template <class Server>
class ArchiveSuite : public ::testing::Test {
 protected:
  // Runs once per instantiation: the viewer's listener port is picked before the server is built
  // because the server options must already name the viewer, and the server must exist before the
  // written series are loaded into it.
  static void SetUpTestSuite() {
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<Server>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-walk-data");
    series_ = std::make_unique<std::vector<tools::SyntheticSeriesRecipe>>(twoPatients());
    for (const auto& recipe : *series_) server_->load(pacstest::writeSeries(recipe, data_->path()));
  }
  // The server goes first, before the scratch directory its data was written to is removed.
  static void TearDownTestSuite() {
    server_.reset();
    data_.reset();
    series_.reset();
  }
  // The memory is static and outlives single tests, so each test starts with nothing remembered
  // for this archive.
  void SetUp() override { SearchMethodMemory::forget(identityOf(*server_)); }

  // i indexes the order twoPatients returns.
  static const tools::SyntheticSeriesRecipe& recipe(int i) { return (*series_)[i]; }

  // Static inline members are shared by all tests of one suite; each Server type gets its own set,
  // so the strict and lenient suites never share a server.
  static inline unsigned int listenerPort_ = 0;
  static inline std::unique_ptr<Server> server_;
  static inline std::unique_ptr<testsupport::ScratchDir> data_;
  static inline std::unique_ptr<std::vector<tools::SyntheticSeriesRecipe>> series_;
};

using StrictArchiveSuite = ArchiveSuite<testsupport::DcmqrscpServer>;

TEST_F(StrictArchiveSuite, SearchFallsBackToTheWalkAndRemembersIt) {
  struct Case {
    // Handed to configureFor; as the expected prefixes show, with 0 the walk starts at PATIENT
    // level and with 1 at STUDY level.
    int model;
    std::vector<std::string> firstQueries;  // of the second search: straight to the walk
  };
  for (const Case& c : {Case{0, {"PATIENT", "STUDY", "SERIES"}}, Case{1, {"STUDY", "SERIES"}}}) {
    SCOPED_TRACE(c.model);
    // Needed inside the loop as well as in SetUp: the first case remembers Hierarchical, and the
    // second case must again begin with the relational query.
    SearchMethodMemory::forget(identityOf(*server_));
    pacstest::configureFor(*server_, listenerPort_, c.model);

    PacsCommands commands;
    // An empty birth date leaves the date out of the match.
    const auto search = commands.findPatientsWithName("Walk^Alice", "");
    const auto& results = search.series;
    ASSERT_TRUE(search.outcome) << search.outcome.message;
    // Exactly Alice's series with three or more images, CT before MR.
    EXPECT_EQ(summary(results), (std::vector<Found>{expectedHere(recipe(0)), expectedHere(recipe(2)), expectedHere(recipe(3))}));
    EXPECT_EQ(commands.lastSearchMethod(), SearchMethod::Hierarchical);
    // The relational query was tried first, once: the archive answered with
    // Bob's series too, which showed it does not match on the name.
    ASSERT_FALSE(commands.lastSearchQueries().empty());
    // The relational attempt is a single SERIES-level query; everything after it belongs to the
    // walk.
    EXPECT_EQ(commands.lastSearchQueries().front(), "SERIES");
    // The scout is queried for its images like the other three, even though it is not among the
    // results.
    EXPECT_EQ(std::count(commands.lastSearchQueries().begin(), commands.lastSearchQueries().end(), "IMAGE"),
              4);  // CT chest, CT scout, both MR
    // After the fallback the archive's identity maps to Hierarchical, which steers the second
    // search below.
    EXPECT_EQ(SearchMethodMemory::methodFor(identityOf(*server_)), SearchMethod::Hierarchical);

    // Every image recorded for Alice's chest CT must carry one of that recipe's SOP instance UIDs.
    for (const auto& image : results[0]->images()) {
      EXPECT_TRUE(std::find(recipe(0).sopInstanceUIDs.begin(), recipe(0).sopInstanceUIDs.end(),
                            image->sopInstanceUID().value_or("")) != recipe(0).sopInstanceUIDs.end());
    }

    // A fresh PacsCommands keeps nothing from the first search; only SearchMethodMemory carries
    // the remembered method over.
    PacsCommands again;
    const auto secondSearch = again.findPatientsWithName("Walk^Bob", "19750505");
    const auto& second = secondSearch.series;
    ASSERT_TRUE(secondSearch.outcome) << secondSearch.outcome.message;
    EXPECT_EQ(summary(second), (std::vector<Found>{expectedHere(recipe(4)), expectedHere(recipe(5))}));
    const auto& queries = again.lastSearchQueries();
    // The second search must open with the walk's own queries and no SERIES query before them:
    // PATIENT, STUDY, SERIES for model 0; STUDY, SERIES for model 1.
    ASSERT_GE(queries.size(), c.firstQueries.size());
    EXPECT_EQ(std::vector<std::string>(queries.begin(), queries.begin() + c.firstQueries.size()), c.firstQueries);
    // The search runs once per modality and Bob has a single study, so the walk asks for series
    // twice, once for CT and once for MR, with no relational SERIES query added.
    EXPECT_EQ(std::count(queries.begin(), queries.end(), "SERIES"), 2);
  }
}

TEST_F(StrictArchiveSuite, ModalityAndWildcardSearches) {
  // Model 1 only: the walk starting at STUDY level.
  pacstest::configureFor(*server_, listenerPort_, 1);
  struct Case {
    const char* name;
    const char* birthDate;
    const char* modality;  // null: both
    std::vector<int> found;
  };
  // found holds recipe indexes: the Alice wildcard case lists 0, 2 and 3 but not the two-image
  // scout. The last two cases find nobody, yet their outcome is still expected to be a success.
  const std::vector<Case> cases = {
      {"Walk^Alice", "", "MR", {2, 3}},
      {"Walk^Bob", "", "CT", {4}},
      {"Walk^A*", "19800101", nullptr, {0, 2, 3}},
      {"Walk^*", "19750505", nullptr, {4, 5}},
      {"Walk^Alice", "19750505", nullptr, {}},
      {"Nobody*", "", nullptr, {}},
  };
  for (const auto& c : cases) {
    // Trace label such as "Walk^Bob  CT"; a null modality reads "both".
    SCOPED_TRACE(std::string(c.name) + " " + c.birthDate + " " + (c.modality ? c.modality : "both"));
    PacsCommands commands;
    // A null modality selects the two-argument overload, which searches both CT and MR.
    const auto search = c.modality ? commands.findPatientsWithName(c.name, c.birthDate, c.modality)
                                   : commands.findPatientsWithName(c.name, c.birthDate);
    const auto& results = search.series;
    EXPECT_TRUE(search.outcome) << search.outcome.message;
    std::vector<Found> want;
    for (const int i : c.found) want.push_back(expectedHere(recipe(i)));
    EXPECT_EQ(summary(results), want);
  }
}

TEST_F(StrictArchiveSuite, FoundSeriesAndPreviewImageAreRetrieved) {
  // Run once for each model.
  for (const int model : {0, 1}) {
    SCOPED_TRACE(model);
    pacstest::configureFor(*server_, listenerPort_, model);
    PacsCommands commands;
    const auto search = commands.findPatientsWithName("Walk^Bob", "");
    const auto& results = search.series;
    // Bob's CT comes before his MR, so results[1] is the MR series.
    ASSERT_EQ(results.size(), 2u) << search.outcome.message;
    const auto& mr = *results[1];
    ASSERT_EQ(mr.seriesModality(), "MR");

    testsupport::ScratchDir seriesDir("tavrin-walk-series");
    // The study UID and patient ID the search recorded are passed along with the series UID.
    const auto moved = commands.moveSeries(mr.seriesInstanceUID().value_or(""), seriesDir.path(),
                                           mr.studyInstanceUID().value_or(""), mr.patientID().value_or(""));
    ASSERT_TRUE(moved.outcome) << moved.outcome.message;
    std::vector<std::string> want;
    // Files are named modality, dot, SOP instance UID; the expected list is sorted, so fileNames
    // must list in sorted order for the comparison to pass.
    for (const auto& uid : recipe(5).sopInstanceUIDs) want.push_back("MR." + uid);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pacstest::fileNames(seriesDir.path()), want);

    // The preview: the middle image, with the keys the search recorded.
    const auto images = mr.images();
    // For Bob's four MR images, 4 / 2 picks index 2, the third image.
    const auto middle = images[images.size() / 2];
    testsupport::ScratchDir previewDir("tavrin-walk-preview");
    const auto preview = commands.moveImageWith(middle->sopInstanceUID().value_or(""), previewDir.path(),
                                                mr.studyInstanceUID().value_or(""), mr.seriesInstanceUID().value_or(""),
                                                mr.patientID().value_or(""));
    ASSERT_TRUE(preview.outcome) << preview.outcome.message;
    // Only the one requested image may arrive, not the rest of the series.
    EXPECT_EQ(pacstest::fileNames(previewDir.path()),
              std::vector<std::string>{"MR." + middle->sopInstanceUID().value_or("")});
  }
}

TEST_F(StrictArchiveSuite, RememberedMethodIsKeptInTheSettings) {
  pacstest::configureFor(*server_, listenerPort_, 1);
  PacsCommands commands;
  // One CT result for Bob; the search also records the method for this archive.
  EXPECT_EQ(commands.findPatientsWithName("Walk^Bob", "", "CT").series.size(), 1u);
  // synchronize writes the settings to their file; reading that file through a second UserDefaults
  // shows the method was stored, not only held in memory.
  EXPECT_TRUE(platform::UserDefaults::standard().synchronize());
  platform::UserDefaults reread(platform::UserDefaults::standard().fileName());
  const auto stored = reread.objectForKey("PacsSearchMethods");
  ASSERT_TRUE(stored.has_value());
  const QStringList entries = stored->toStringList();
  // SetUp forgot this archive's entry, so the search just made leaves the only entry.
  ASSERT_EQ(entries.size(), 1);
  // One tab-separated entry per archive: host, port, AE title, then the method word.
  EXPECT_EQ(entries.front().toStdString(),
            "127.0.0.1\t" + std::to_string(server_->dicomPort()) + "\t" + server_->aeTitle() + "\thierarchical");
}

TEST_F(StrictArchiveSuite, OnlyATurnedDownQueryCountsAsRefused) {
  struct Case {
    const char* name;
    std::function<void()> configure;
    pacs::KeyMap keys;
    bool refused;
  };
  // The case lambdas change these settings, and each SCU is created after the change, so it talks
  // to the changed port or title.
  auto& defaults = platform::UserDefaults::standard();
  // A port found free and left unopened, so a connection to it finds nobody.
  const unsigned int closedPort = testsupport::freeTcpPort();
  // A SERIES-level query without a study UID, which this strict archive answers with a failure
  // status.
  const pacs::KeyMap seriesWithoutStudy{{DCM_QueryRetrieveLevel, "SERIES"}, {DCM_SeriesInstanceUID, ""}};
  // A STUDY-level query the archive answers.
  const pacs::KeyMap studies{{DCM_QueryRetrieveLevel, "STUDY"}, {DCM_StudyInstanceUID, ""}};
  // refused must be true only for the failure status; an unreachable port or a rejected
  // association fails the outcome but is not a refusal.
  const std::vector<Case> cases = {
      {"failure status", [] {}, seriesWithoutStudy, true},
      {"answered", [] {}, studies, false},
      {"nobody listens", [&] { defaults.setInteger("DicomServerPort", closedPort); }, studies, false},
      {"association rejected", [&] { defaults.setString("DicomServerAETitle", "NOT_THERE"); }, studies, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before each case's own change, so every case starts from the settings for this server
    // and not from the previous case's change.
    pacstest::configureFor(*server_, listenerPort_, 1);
    c.configure();
    auto scu = PacsCommands::createSCU();
    const auto found = scu->find(c.keys);
    EXPECT_EQ(found.refused, c.refused) << found.outcome.message;
    // Only the answered query gives a good outcome; the refused query fails as well.
    EXPECT_EQ(static_cast<bool>(found.outcome), c.name == std::string("answered"));
  }
}

// ---- a lenient archive ----

using LenientArchiveSuite = ArchiveSuite<testsupport::OrthancServer>;

TEST_F(LenientArchiveSuite, SearchStaysOneRelationalSeriesQueryPerModality) {
  for (const int model : {0, 1}) {
    SCOPED_TRACE(model);
    pacstest::configureFor(*server_, listenerPort_, model);
    // The second run starts with Relational remembered and must issue exactly the same queries.
    for (int run = 0; run < 2; ++run) {
      PacsCommands commands;
      const auto search = commands.findPatientsWithName("Walk^Bob", "19750505");
      const auto& results = search.series;
      ASSERT_TRUE(search.outcome) << search.outcome.message;
      // Orthanc returns the Series Description, so the full expected values apply here.
      EXPECT_EQ(summary(results), (std::vector<Found>{expected(recipe(4)), expected(recipe(5))}));
      EXPECT_EQ(commands.lastSearchMethod(), SearchMethod::Relational);
      // One series query and one image query per series, for CT and for MR.
      EXPECT_EQ(commands.lastSearchQueries(), (std::vector<std::string>{"SERIES", "IMAGE", "SERIES", "IMAGE"}));
      EXPECT_EQ(SearchMethodMemory::methodFor(identityOf(*server_)), SearchMethod::Relational);
    }
  }
}

TEST_F(LenientArchiveSuite, ArchiveThatAbortsTheQueryIsNotRememberedAsHierarchical) {
  // Orthanc aborts queries from callers it does not know: the walk is tried
  // as well, fails the same way, and nothing is remembered.
  pacstest::configureFor(*server_, listenerPort_, 1);
  // A calling title the archive does not know, so Orthanc aborts the association.
  platform::UserDefaults::standard().setString("ViewerAETitle", "STRANGER");
  PacsCommands commands;
  const auto found = commands.findPatientsWithName("Walk^Bob", "");
  EXPECT_TRUE(found.series.empty());
  EXPECT_FALSE(found.outcome);
  EXPECT_EQ(found.outcome.message, "Association aborted by " + server_->aeTitle());
  // Per modality the relational SERIES query is aborted, then the walk's first STUDY query is
  // aborted as well and the walk goes no further.
  EXPECT_EQ(commands.lastSearchQueries(), (std::vector<std::string>{"SERIES", "STUDY", "SERIES", "STUDY"}));
  // A walk that failed too gives no reason to remember Hierarchical.
  EXPECT_EQ(SearchMethodMemory::methodFor(identityOf(*server_)), std::nullopt);
}

TEST_F(LenientArchiveSuite, UnreachableArchiveIsNotWalked) {
  pacstest::configureFor(*server_, listenerPort_, 1);
  const unsigned int closedPort = testsupport::freeTcpPort();
  // The search is pointed at a port nobody listens on.
  platform::UserDefaults::standard().setInteger("DicomServerPort", closedPort);
  PacsCommands commands;
  const auto found = commands.findPatientsWithName("Walk^Bob", "");
  EXPECT_TRUE(found.series.empty());
  EXPECT_EQ(found.outcome.message, "Could not connect to PACS at 127.0.0.1:" + std::to_string(closedPort));
  // One attempt per modality, no walk.
  EXPECT_EQ(commands.lastSearchQueries(), (std::vector<std::string>{"SERIES", "SERIES"}));
  // Checked under the identity that was searched, with the closed port; the archive's real port
  // was forgotten in SetUp.
  EXPECT_EQ(SearchMethodMemory::methodFor({"127.0.0.1", closedPort, server_->aeTitle()}), std::nullopt);
}

// ---- the memory ----

TEST(SearchMethodMemory, ConcurrentUpdatesForDifferentPacsAreAllKept) {
  // 4 threads times 25 updates each gives 100 distinct identities: each thread has its own host,
  // and ports run from 1000 to 1024.
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Odd i remembers Relational and even i Hierarchical, so neighbouring ports differ and a
        // lost or crossed update shows.
        SearchMethodMemory::remember({"10.0.0." + std::to_string(t), static_cast<unsigned>(1000 + i), "AE X"},
                                     i % 2 ? SearchMethod::Relational : SearchMethod::Hierarchical);
      }
    });
  }
  // All writers are joined before any read, so the checks see only the final state.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const pacs::PacsIdentity pacs{"10.0.0." + std::to_string(t), static_cast<unsigned>(1000 + i), "AE X"};
      EXPECT_EQ(SearchMethodMemory::methodFor(pacs), i % 2 ? SearchMethod::Relational : SearchMethod::Hierarchical);
      // The title is part of the identity.
      EXPECT_EQ(SearchMethodMemory::methodFor({pacs.host, pacs.port, "AE"}), std::nullopt);
      // Forgetting one identity must clear it; this also leaves the memory without these 100
      // entries for later tests.
      SearchMethodMemory::forget(pacs);
      EXPECT_EQ(SearchMethodMemory::methodFor(pacs), std::nullopt);
    }
  }
}

// ---- how a relational answer is judged ----

TEST(RelationalAnswer, ShowsWhetherThePacsMatchedOnThePatientKeys) {
  struct Case {
    const char* name;
    const char* birthDate;
    std::map<DcmTagKey, OFString> response;
    bool matches;
  };
  // A name that is empty or "*" matches any response, even one without a name. A missing name
  // fails the match while a missing birth date does not; a differing birth date fails, and a range
  // such as 19800101-19801231 takes 19800505.
  const std::vector<Case> cases = {
      {"Walk^Alice", "", {{DCM_PatientName, "Walk^Alice"}}, true},
      {"Walk^Alice", "", {{DCM_PatientName, "WALK^ALICE^^^"}}, true},      // case, empty components
      {"Walk^Alice", "", {{DCM_PatientName, "Walk^Alice^Marie"}}, true},   // implicit trailing wildcard
      {"Walk Alice", "", {{DCM_PatientName, "Walk^Alice"}}, true},         // space for '^'
      {"Walk^A*", "", {{DCM_PatientName, "Walk^Anna"}}, true},
      {"W?lk^*e", "", {{DCM_PatientName, "Walk^Alice"}}, true},
      {"Walk^Alice", "", {{DCM_PatientName, "Walk^Bob"}}, false},
      {"Walk^A*", "", {{DCM_PatientName, "Other^Anna"}}, false},
      {"Walk^Alice", "", {{DCM_Modality, "CT"}}, false},                   // name not returned
      {"Walk^Alice", "", {{DCM_PatientName, "Walk^Al\xc3\xad" "ce"}}, true},  // other character set: no judgement
      {"", "", {{DCM_PatientName, "Anyone"}}, true},
      {"*", "", {}, true},
      {"Walk^Alice", "19800101", {{DCM_PatientName, "Walk^Alice"}, {DCM_PatientBirthDate, "19800101"}}, true},
      {"Walk^Alice", "19800101", {{DCM_PatientName, "Walk^Alice"}, {DCM_PatientBirthDate, "19750505"}}, false},
      {"Walk^Alice", "19800101", {{DCM_PatientName, "Walk^Alice"}}, true},
      {"Walk^Alice", "19800101-19801231", {{DCM_PatientName, "Walk^Alice"}, {DCM_PatientBirthDate, "19800505"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.birthDate);
    // A static check that judges a relational answer without any archive.
    EXPECT_EQ(pacs::PatientSearch::responseMatchesPatientKeys(c.response, c.name, c.birthDate), c.matches);
  }
}

}  // namespace
