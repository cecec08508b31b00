// A real Orthanc that dies or hangs under a running query or retrieval.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "pacs/PacsCommands.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

using namespace std::chrono_literals;

// 150 images leave enough room that an interruption after 3 files still arrives well short of the
// whole series.
constexpr int kImages = 150;
// Each image then holds 128 × 128 = 16384 samples, which expectCompleteFiles checks for.
constexpr int kSize = 128;

// Each test gets a fresh Orthanc that knows where the viewer listens. The DIMSE timeout is 1 s, so
// hung-server tests finish quickly.
class PacsFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<testsupport::OrthancServer>(options);
    recipe_.patientName = "Failing^Transfer";
    recipe_.images = kImages;
    recipe_.columns = recipe_.rows = kSize;
    recipe_.seriesInstanceUID = tools::makeUID();
    recipe_.studyInstanceUID = tools::makeUID();
    recipe_.slice = [](int image, std::uint16_t* samples) {
      // Masking with 0xFFF keeps the samples within 12 bits. For example, image 2 at i = 4095
      // gives 4097 & 0xFFF = 1.
      for (int i = 0; i < kSize * kSize; ++i) samples[i] = static_cast<std::uint16_t>((image + i) & 0xFFF);
    };
    server_->load(pacstest::writeSeries(recipe_, data_.path()));
    // A 1 s DIMSE timeout is what keeps the 15 s and 20 s bounds in the hang tests reachable.
    pacstest::configureFor(*server_, listenerPort_, 0, /*dimseTimeout=*/1);
  }

  // Runs the series retrieval; once `after` files have arrived, does
  // `action` to the server.
  pacs::RetrievalResult retrieveAndInterrupt(std::size_t after, const std::function<void()>& action) {
    // If the retrieval ends before `after` files exist, `done` stops the watcher and `action`
    // never runs. Otherwise `action` runs exactly once.
    std::atomic<bool> done = false;
    std::thread watcher([&] {
      while (!done) {
        if (pacstest::fileNames(out_.path()).size() >= after) {
          action();
          return;
        }
        std::this_thread::sleep_for(200us);
      }
    });
    auto result = commands_.moveSeries(recipe_.seriesInstanceUID, out_.path(), recipe_.studyInstanceUID);
    done = true;
    // The watcher captures locals by reference, so it must be joined before they go out of scope.
    watcher.join();
    return result;
  }

  // Every file that arrived is whole.
  void expectCompleteFiles() {
    for (const auto& name : pacstest::fileNames(out_.path())) {
      SCOPED_TRACE(name);
      DcmFileFormat file;
      // A file cut off by the interruption would fail to load here or would report a short pixel
      // count below.
      ASSERT_TRUE(file.loadFile((out_.path() + "/" + name).c_str()).good());
      const Uint16* pixels = nullptr;
      unsigned long count = 0;
      ASSERT_TRUE(file.getDataset()->findAndGetUint16Array(DCM_PixelData, pixels, &count).good());
      EXPECT_EQ(count, static_cast<unsigned long>(kSize * kSize));
    }
  }

  unsigned int listenerPort_ = 0;
  std::unique_ptr<testsupport::OrthancServer> server_;
  testsupport::ScratchDir data_{"tavrin-fail-data"};
  testsupport::ScratchDir out_{"tavrin-fail-out"};
  tools::SyntheticSeriesRecipe recipe_;
  pacs::PacsCommands commands_;
};

TEST_F(PacsFailureTest, PacsKilledMidMoveLeavesCompleteFilesAndAnError) {
  // The server is killed once 3 files have arrived, so the retrieval has to end with an error
  // instead of hanging.
  const auto result = retrieveAndInterrupt(3, [&] { server_->process().kill(); });
  EXPECT_FALSE(result.outcome);
  EXPECT_FALSE(result.outcome.message.empty());
  EXPECT_LT(pacstest::fileNames(out_.path()).size(), static_cast<std::size_t>(kImages));
  expectCompleteFiles();
}

TEST_F(PacsFailureTest, PacsHangingMidMoveTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  // Suspending the process leaves its sockets open without any reply, so only the DIMSE timeout
  // can end the retrieval.
  const auto result = retrieveAndInterrupt(3, [&] { server_->process().suspend(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(result.outcome);
  EXPECT_NE(result.outcome.message.find("No answer from PACS"), std::string::npos) << result.outcome.message;
  EXPECT_LT(pacstest::fileNames(out_.path()).size(), static_cast<std::size_t>(kImages));
  expectCompleteFiles();
  // The suspended process is resumed so that it is running again when the fixture tears the server
  // down.
  server_->process().resume();
}

// A name in another script is asked in several forms; a PACS that does not
// answer is asked once per modality, not once per form as well.
TEST_F(PacsFailureTest, HungPacsIsAskedForANameInAnotherScriptOncePerModality) {
  // The server is suspended before the search starts, so every query form would hang until the
  // timeout.
  server_->process().suspend();
  const auto found = commands_.findPatientsWithName("M\xC3\xBCller", "");
  EXPECT_TRUE(found.series.empty());
  server_->process().resume();
  EXPECT_FALSE(found.outcome);
  // Exactly 2 recorded queries shows one query per modality and no extra query for each form.
  EXPECT_EQ(commands_.lastSearchQueries().size(), 2u);
}

TEST_F(PacsFailureTest, HungPacsBoundsQueriesAndRetrievals) {
  server_->process().suspend();
  const auto start = std::chrono::steady_clock::now();
  const auto found = commands_.findPatientsWithName("Failing^Transfer", "");
  EXPECT_TRUE(found.series.empty());
  EXPECT_FALSE(found.outcome);
  // With the server still suspended, query, retrieval and echo each have to fail on their own
  // timeout.
  const auto moved = commands_.moveSeries(recipe_.seriesInstanceUID, out_.path(), recipe_.studyInstanceUID);
  EXPECT_FALSE(moved.outcome);
  EXPECT_NE(moved.outcome.message.find("No answer from PACS"), std::string::npos) << moved.outcome.message;
  EXPECT_FALSE(commands_.echo());
  // Three 1 s timeouts plus connection setup must stay below 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  server_->process().resume();
  // Once the PACS is back (and through the connections that queued up
  // meanwhile), the next command works again.
  platform::UserDefaults::standard().setInteger("DimseTimeout", 20);
  const auto echoed = commands_.echo();
  EXPECT_TRUE(echoed) << echoed.message;
}

}  // namespace
