// C-GET, "Automatic" and the time limit against real Orthanc and dcmqrscp
// on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <memory>
#include <thread>

#include "pacs/PacsCommands.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

using pacs::PacsCommands;

struct ServerCase {
  const char* server;
  const char* method;
};

std::string caseName(const ::testing::TestParamInfo<ServerCase>& info) {
  std::string name = std::string(info.param.server) + "_" + info.param.method;
  std::erase(name, '-');
  return name;
}

// One server per test: a CT series of seven images and, in another study of
// another patient, a second series. The server does not know where this
// viewer listens: C-GET needs no way back, and "Automatic" must choose it.
class RetrievalMethodTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options;
    options.allowUnknownCallers = true;
    if (std::string(GetParam().server) == "Orthanc") {
      server_ = std::make_unique<testsupport::OrthancServer>(options);
    } else {
      server_ = std::make_unique<testsupport::DcmqrscpServer>(options);
    }
    recipe_.patientName = "Get^Patient";
    recipe_.patientID = "P-GET";
    recipe_.studyInstanceUID = tools::makeUID();
    recipe_.seriesInstanceUID = tools::makeUID();
    recipe_.images = 7;
    for (int i = 0; i < recipe_.images; ++i) recipe_.sopInstanceUIDs.push_back(tools::makeUID());
    server_->load(pacstest::writeSeries(recipe_, data_.path()));
    tools::SyntheticSeriesRecipe other;
    other.patientName = "Other^Patient";
    other.patientID = "P-OTHER";
    other.images = 3;
    server_->load(pacstest::writeSeries(other, data_.path()));
    pacstest::configureFor(*server_, listenerPort_, 1, 10);
    platform::UserDefaults::standard().setString("RetrieveMethod", GetParam().method);
  }

  unsigned int listenerPort_ = 0;
  std::unique_ptr<testsupport::PacsServer> server_;
  testsupport::ScratchDir data_{"tavrin-get-data"};
  testsupport::ScratchDir out_{"tavrin-get-out"};
  tools::SyntheticSeriesRecipe recipe_;
};

TEST_P(RetrievalMethodTest, BringsTheSeriesAndItsPreviewImage) {
  PacsCommands commands;
  const std::string seriesFolder = out_.path() + "/series";
  std::filesystem::create_directories(seriesFolder);
  const pacs::Outcome outcome = commands.moveSeries(recipe_.seriesInstanceUID, seriesFolder,
                                                    recipe_.studyInstanceUID, recipe_.patientID, std::stop_token()).outcome;
  EXPECT_TRUE(outcome) << outcome.message;
  const auto files = pacstest::fileNames(seriesFolder);
  ASSERT_EQ(files.size(), 7u);
  for (const auto& uid : recipe_.sopInstanceUIDs)
    EXPECT_TRUE(std::filesystem::exists(seriesFolder + "/CT." + uid)) << uid;

  const std::string previewFolder = out_.path() + "/preview";
  std::filesystem::create_directories(previewFolder);
  const auto preview = commands.moveImageWith(recipe_.sopInstanceUIDs[3], previewFolder, recipe_.studyInstanceUID,
                                              recipe_.seriesInstanceUID, recipe_.patientID);
  EXPECT_TRUE(preview.outcome) << preview.outcome.message;
  EXPECT_EQ(pacstest::fileNames(previewFolder), (std::vector<std::string>{"CT." + recipe_.sopInstanceUIDs[3]}));
}

INSTANTIATE_TEST_SUITE_P(Servers, RetrievalMethodTest,
                         ::testing::Values(ServerCase{"Orthanc", "C-GET"}, ServerCase{"Orthanc", "Automatic"},
                                           ServerCase{"dcmqrscp", "C-GET"}, ServerCase{"dcmqrscp", "Automatic"}),
                         caseName);

// A series of 200 images in an Orthanc of its own, for retrievals that are
// interrupted half-way.
class LongRetrieval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<testsupport::OrthancServer>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-long-data");
    recipe_.images = 200;
    recipe_.columns = recipe_.rows = 256;
    recipe_.studyInstanceUID = tools::makeUID();
    recipe_.seriesInstanceUID = tools::makeUID();
    server_->load(pacstest::writeSeries(recipe_, data_->path()));
  }
  static void TearDownTestSuite() {
    server_.reset();
    data_.reset();
  }

  // Runs the retrieval while interrupt() is called as soon as the first
  // image has arrived; the outcome. On a busy machine the whole series may
  // arrive before the interruption: then it runs again into a fresh folder.
  pacs::Outcome retrieveInterrupted(const std::string& folder, const std::function<void()>& interrupt,
                                    const std::function<void()>& reset = {}, std::stop_source* stop = nullptr) {
    pacs::Outcome outcome;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string dir = folder + "/" + std::to_string(attempt);
      std::filesystem::create_directories(dir);
      std::atomic<bool> done{false};
      std::atomic<bool> interrupted{false};
      std::thread watcher([&] {
        while (!done && pacstest::fileNames(dir).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) {
          interrupt();
          interrupted = true;
        }
      });
      PacsCommands commands;
      outcome = commands.moveSeries(recipe_.seriesInstanceUID, dir, recipe_.studyInstanceUID, recipe_.patientID,
                                    stop ? stop->get_token() : std::stop_token()).outcome;
      done = true;
      watcher.join();
      if (reset) reset();
      if (interrupted && pacstest::fileNames(dir).size() < 200u) return outcome;
      if (stop) *stop = std::stop_source();
    }
    ADD_FAILURE() << "the series always arrived before the interruption";
    return outcome;
  }

  static inline unsigned int listenerPort_ = 0;
  static inline std::unique_ptr<testsupport::OrthancServer> server_;
  static inline std::unique_ptr<testsupport::ScratchDir> data_;
  static inline tools::SyntheticSeriesRecipe recipe_;
  testsupport::ScratchDir out_{"tavrin-long-out"};
};

// A PACS that stops answering half-way through a retrieval (SIGSTOP) is
// reported once the time limit has passed, not after several of them.
TEST_F(LongRetrieval, AStalledPacsIsReportedWithinTheLimit) {
  const int limit = 5;
  pacstest::configureFor(*server_, listenerPort_, 1, limit);
  for (const char* method : {"C-MOVE", "C-GET"}) {
    SCOPED_TRACE(method);
    platform::UserDefaults::standard().setString("RetrieveMethod", method);
    const std::string folder = out_.path() + "/" + method;
    std::chrono::steady_clock::time_point stalled;
    const pacs::Outcome outcome = retrieveInterrupted(
        folder,
        [&] {
          stalled = std::chrono::steady_clock::now();
          server_->process().suspend();
        },
        [] { server_->process().resume(); });
    const auto took = std::chrono::steady_clock::now() - stalled;
    EXPECT_EQ(outcome.kind, pacs::OutcomeKind::Timeout) << outcome.message;
    EXPECT_NE(outcome.message.find("within 5 s"), std::string::npos) << outcome.message;
    // One limit and a margin from the moment the PACS stopped, not the
    // three limits of waiting on every association of the dead peer.
    EXPECT_LT(took, std::chrono::seconds(2 * limit));
  }
}

TEST_F(LongRetrieval, AStopEndsTheRetrievalAsCancelled) {
  pacstest::configureFor(*server_, listenerPort_, 1, 30);
  for (const char* method : {"C-MOVE", "C-GET"}) {
    SCOPED_TRACE(method);
    platform::UserDefaults::standard().setString("RetrieveMethod", method);
    const std::string folder = out_.path() + "/stop-" + method;
    std::stop_source stop;
    const pacs::Outcome outcome = retrieveInterrupted(folder, [&] { stop.request_stop(); }, {}, &stop);
    EXPECT_EQ(outcome.kind, pacs::OutcomeKind::Cancelled) << outcome.message;
  }
  // The PACS is still fine for the next one.
  platform::UserDefaults::standard().setString("RetrieveMethod", "C-GET");
  PacsCommands commands;
  const std::string folder = out_.path() + "/after";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(commands.moveSeries(recipe_.seriesInstanceUID, folder, recipe_.studyInstanceUID, recipe_.patientID, {}).outcome);
  EXPECT_EQ(pacstest::fileNames(folder).size(), 200u);
}

// The PACS cannot reach the viewer: it does not know it, or the address it
// knows leads nowhere. The message names what the PACS must know.
TEST(RetrievalDestination, APacsThatCannotReachTheViewerSaysWhatItMustKnow) {
  const unsigned int listenerPort = testsupport::freeTcpPort();
  const unsigned int nobodyListens = testsupport::freeTcpPort();
  struct Case {
    const char* what;
    std::vector<testsupport::DicomPeer> peers;
  };
  const std::vector<Case> cases = {
      {"unknown destination", {}},
      {"connection refused on the way back", {{"TAVRIN_VIE", "127.0.0.1", nobodyListens}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PacsServerOptions options;
    options.peers = c.peers;
    options.allowUnknownCallers = true;
    testsupport::OrthancServer server(options);
    testsupport::ScratchDir data("tavrin-dest-data");
    testsupport::ScratchDir out("tavrin-dest-out");
    tools::SyntheticSeriesRecipe recipe;
    recipe.images = 3;
    recipe.studyInstanceUID = tools::makeUID();
    recipe.seriesInstanceUID = tools::makeUID();
    server.load(pacstest::writeSeries(recipe, data.path()));
    pacstest::configureFor(server, listenerPort, 1, 10);
    platform::UserDefaults::standard().setString("RetrieveMethod", "C-MOVE");
    PacsCommands commands;
    const auto outcome =
        commands.moveSeries(recipe.seriesInstanceUID, out.path(), recipe.studyInstanceUID, recipe.patientID, {}).outcome;
    EXPECT_FALSE(outcome);
    for (const std::string& part : {std::string("\"TAVRIN_VIE\""), std::string("127.0.0.1"), std::to_string(listenerPort)})
      EXPECT_NE(outcome.message.find(part), std::string::npos) << outcome.message;
    EXPECT_TRUE(pacstest::fileNames(out.path()).empty());
  }
}

}  // namespace
