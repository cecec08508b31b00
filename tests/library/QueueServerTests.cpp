// The transfer queue with the list's own retrieval against a real archive
// (DCMTK's dcmqrscp, fork mode): a search result goes into the library end to
// end, and a retrieval that cannot reach the archive shows as failed.
#include <gtest/gtest.h>

#include "pacs/PacsCommands.h"
#include "library/PacsRetrieval.h"
#include "tests/library/LibraryFixture.h"
#include "tests/pacs/PacsTestSupport.h"

namespace librarytest {
namespace {

using namespace std::chrono_literals;

// Runs one series through the queue and expects it to arrive.
void transfer(library::TransferQueue& queue, const std::shared_ptr<model::Series>& series) {
  // The tick comes straight after the append, so the transfer starts at once instead of waiting
  // for a timer.
  queue.appendSeries(series);
  queue.processSeries();
  ASSERT_TRUE(queue.waitUntilIdle(60s));
  // failureReason is empty on success; value_or("") prints the reason when there is one.
  EXPECT_FALSE(queue.failureReason(series)) << queue.failureReason(series).value_or("");
}

// Runs a real dcmqrscp archive, loaded with one five-image series, and gives the queue the real
// PACS retrieval in place of the fixture's copy of staged files.
class QueueServerTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A free port is picked for the viewer's side; both the server options and configureFor take
    // it, so the archive and the application agree on the move destination.
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<testsupport::DcmqrscpServer>(options);
    recipe_.patientName = "Queue^Server";
    recipe_.patientID = "P-QUEUE";
    recipe_.studyInstanceUID = tools::makeUID();
    recipe_.seriesInstanceUID = tools::makeUID();
    recipe_.images = 5;
    recipe_.columns = 12;
    recipe_.rows = 10;
    server_->load(pacstest::writeSeries(recipe_, dir_->path() + "/archive"));
    pacstest::configureFor(*server_, listenerPort_);
    // This replaces the fixture's copyStaged retrieval, so the files really come through the
    // archive.
    queue_->setRetrieval(library::pacsRetrieval(context_));
  }
  void TearDown() override {
    // The base TearDown opens the gates and waits for the queue to go idle before the server is
    // reset, so no running retrieval loses its archive halfway.
    LibraryTest::TearDown();
    server_.reset();
  }

  std::shared_ptr<model::Series> searchResult() {
    pacs::PacsCommands commands;
    // The wildcard finds the one loaded patient; the series list of the search result is what the
    // search screen would hand to the queue.
    const auto search = commands.findPatientsWithName("Queue*", "");
    const auto& found = search.series;
    EXPECT_TRUE(search.outcome) << search.outcome.message;
    EXPECT_EQ(found.size(), 1u);
    // The expectations are recorded without stopping the test, so an empty result returns nullptr
    // for the caller's ASSERT.
    return found.empty() ? nullptr : found.front();
  }

  unsigned int listenerPort_ = 0;
  std::unique_ptr<testsupport::DcmqrscpServer> server_;
  tools::SyntheticSeriesRecipe recipe_;
};

TEST_F(QueueServerTest, SearchResultIsRetrievedAndImported) {
  auto series = searchResult();
  ASSERT_TRUE(series);
  ASSERT_EQ(series->imageCount(), 5);
  ASSERT_NO_FATAL_FAILURE(transfer(*queue_, series));
  // Five images at four per image.
  EXPECT_EQ(series->downloadProgress(), 20);
  const std::string folder = folderOf(series);
  // Indices start at 0: a_00004 is the last of 5 axial images, c_00009 the last of 10 rows and
  // s_00011 the last of 12 columns.
  EXPECT_TRUE(platform::fileExists(folder + "a_00004.raw"));
  EXPECT_TRUE(platform::fileExists(folder + "c_00009.raw"));
  EXPECT_TRUE(platform::fileExists(folder + "s_00011.raw"));
  EXPECT_EQ(series->imageAxialSizeX(), 12);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Queue^Server"});
}

TEST_F(QueueServerTest, UnreachableArchiveShowsAsFailedAndCanBeDeleted) {
  auto series = searchResult();
  ASSERT_TRUE(series);
  // The archive goes away between the search and the transfer.
  server_->process().stop();
  queue_->appendSeries(series);
  queue_->processSeries();
  // 90 s, longer than the other waits, since a failed connection may only end at a network
  // timeout.
  ASSERT_TRUE(queue_->waitUntilIdle(90s));
  const auto reason = queue_->failureReason(series);
  ASSERT_TRUE(reason);
  EXPECT_FALSE(reason->empty());
  // Progress stays below the image count of 5, so the row does not look complete.
  EXPECT_LT(series->downloadProgress().value_or(0), 5);
  // Once the failed transfer ends, the add button is enabled again.
  EXPECT_TRUE(queue_->addButtonEnabled());
  // A failed series can be deleted, and afterwards the store is empty.
  EXPECT_TRUE(queue_->deleteSeries(series));
  EXPECT_TRUE(storedNames().empty());
}

// dcmqrscp does not return Number of Frames: the multi-frame case runs
// against Orthanc, which does.
class EnhancedQueueServerTest : public LibraryTest {
 protected:
  // Unlike the dcmqrscp fixture, no archive is loaded here; the test loads its own enhanced
  // series.
  void SetUp() override {
    LibraryTest::SetUp();
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<testsupport::OrthancServer>(options);
    pacstest::configureFor(*server_, listenerPort_);
    queue_->setRetrieval(library::pacsRetrieval(context_));
  }
  void TearDown() override {
    // As above, the queue is drained before Orthanc goes away.
    LibraryTest::TearDown();
    server_.reset();
  }

  unsigned int listenerPort_ = 0;
  std::unique_ptr<testsupport::OrthancServer> server_;
};

TEST_F(EnhancedQueueServerTest, AnEnhancedMultiFrameSeriesIsRetrievedAndImportedFrameByFrame) {
  tools::SyntheticSeriesRecipe enhanced;
  enhanced.patientName = "Queue^Enhanced";
  enhanced.patientID = "P-QUEUE-E";
  enhanced.sopClassUID = tools::kEnhancedCTImageStorage;
  enhanced.multiFrame = true;
  enhanced.images = 5;
  enhanced.columns = 12;
  enhanced.rows = 10;
  server_->load(pacstest::writeSeries(enhanced, dir_->path() + "/enhanced"));
  pacs::PacsCommands commands;
  const auto search = commands.findPatientsWithName("Queue*", "");
  const auto& found = search.series;
  ASSERT_EQ(found.size(), 1u) << search.outcome.message;
  auto series = found.front();
  EXPECT_EQ(series->imageCount(), 1);  // one object of five frames

  ASSERT_NO_FATAL_FAILURE(transfer(*queue_, series));
  // The single object's five frames become five axial slices.
  EXPECT_EQ(series->imageAxialSizeZ(), 5);
  const std::string folder = folderOf(series);
  EXPECT_TRUE(platform::fileExists(folder + "a_00004.raw"));
  // a_00005 does not exist, so there are exactly five axial files (0 to 4), one per frame.
  EXPECT_FALSE(platform::fileExists(folder + "a_00005.raw"));
  // s_00011 is the last of the 12 sagittal files, one per column.
  EXPECT_TRUE(platform::fileExists(folder + "s_00011.raw"));
}

}  // namespace
}  // namespace librarytest
