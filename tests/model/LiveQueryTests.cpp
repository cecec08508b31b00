/*
 * Tests that a FetchedResultsController over a saved store lists series newest first and tells its
 * delegate of each insert, update, move and delete on the main thread. The fixture saves two
 * series, fetches them and attaches a Recorder that logs every callback as text. Each test then
 * changes the context and runs the main loop until a "did" arrives before it checks the log and
 * the fetched order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "model/FetchedResultsController.h"
#include "platform/Threads.h"
#include "tests/model/StoreFixture.h"

using namespace model;
using testsupport::StoreFixture;

namespace {

Date at(int seconds) { return Date(std::chrono::seconds(seconds)); }

// Records the callbacks as text: "will", "insert -@0", "delete 1@-", "move 2@0",
// "update 0@0", "did".
struct Recorder : FetchedResultsControllerDelegate {
  std::vector<std::string> events;
  bool onMainThread = true;
  void note(const std::string& e) {
    // Latches false once any callback runs off the main thread, so one stray call fails the final
    // check.
    onMainThread = onMainThread && platform::isMainThread();
    events.push_back(e);
  }
  // An absent position prints "-", so an insert at the top reads "-@0".
  static std::string pos(std::optional<int> p) { return p ? std::to_string(*p) : "-"; }
  void controllerWillChangeContent(FetchedResultsController&) override { note("will"); }
  void controllerDidChangeObject(FetchedResultsController&, const std::shared_ptr<Series>& s, std::optional<int> from,
                                 FetchedResultsChangeType type, std::optional<int> to) override {
    // Indexed by the change type's integer value, with slot 0 left empty.
    static const char* names[] = {"", "insert", "delete", "move", "update"};
    note(std::string(names[int(type)]) + " " + s->seriesInstanceUID().value_or("?") + " " + pos(from) + "@" + pos(to));
  }
  void controllerDidChangeContent(FetchedResultsController&) override { note("did"); }
};

std::vector<std::string> uids(const FetchedResultsController& frc) {
  std::vector<std::string> out;
  for (const auto& s : frc.fetchedObjects()) out.push_back(s->seriesInstanceUID().value_or("?"));
  return out;
}

class LiveQuery : public StoreFixture {
 protected:
  void SetUp() override {
    ctx = open();
    a = makeSeries("A", 1, at(100));
    b = makeSeries("B", 1, at(200));
    ctx->insertObject(a);
    ctx->insertObject(b);
    ASSERT_TRUE(ctx->save());
    frc = std::make_unique<FetchedResultsController>(ctx, FetchRequest{});
    frc->setDelegate(&recorder);
    ASSERT_TRUE(frc->performFetch());
  }
  // Lets the queued change notification reach the main thread.
  void settle() {
    // Waits up to two seconds for the log to end in "did"; on timeout the test goes on and its
    // expectations fail.
    platform::runMainLoopUntil([&] { return !recorder.events.empty() && recorder.events.back() == "did"; },
                               std::chrono::milliseconds(2000));
  }
  std::shared_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Series> a, b;
  std::unique_ptr<FetchedResultsController> frc;
  Recorder recorder;
};

}  // namespace

TEST_F(LiveQuery, ListsSeriesNewestFirst) {
  EXPECT_EQ(uids(*frc), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(frc->fetchRequest().fetchBatchSize, 20);
  EXPECT_EQ(frc->cacheName(), "Master");
  EXPECT_EQ(frc->numberOfSections(), 1);
  // Index 1 is A because B, stamped 200, sorts before A at 100; index 2 is past the end and gives
  // null.
  EXPECT_EQ(frc->objectAtIndexPath(1), a);
  EXPECT_EQ(frc->objectAtIndexPath(2), nullptr);
}

TEST_F(LiveQuery, TellsInsertUpdateDeleteAndMoveOnTheMainThread) {
  struct Step {
    std::function<void()> change;
    std::vector<std::string> expected;
    std::vector<std::string> order;
  };
  auto c = makeSeries("C", 2, at(300));
  // C at 300 becomes newest, so it goes in at 0. B's update keeps index 1, A restamped to 400
  // moves from 2 to 0, and deleting C removes index 1.
  const std::vector<Step> steps = {
      {[&] { ctx->insertObject(c); }, {"will", "insert C -@0", "did"}, {"C", "B", "A"}},
      // From a worker thread, as an import raises its progress.
      {[&] { std::thread([&] { b->setDownloadProgress(7); }).join(); }, {"will", "update B 1@1", "did"}, {"C", "B", "A"}},
      {[&] { a->setTimeStamp(at(400)); }, {"will", "move A 2@0", "did"}, {"A", "C", "B"}},
      {[&] { ctx->deleteObject(c); }, {"will", "delete C 1@-", "did"}, {"A", "B"}},
  };
  for (const auto& step : steps) {
    // Cleared so that settle waits for this step's own "did", not the one left by the previous
    // step.
    recorder.events.clear();
    step.change();
    settle();
    EXPECT_EQ(recorder.events, step.expected);
    EXPECT_EQ(uids(*frc), step.order);
  }
  EXPECT_TRUE(recorder.onMainThread);
}

TEST_F(LiveQuery, SeveralChangesArriveInOneBatch) {
  // C at 50 sorts after A at 100, so once B is deleted the order is A, C. All three changes must
  // fall between a single will and did.
  auto c = makeSeries("C", 1, at(50));
  ctx->insertObject(c);
  a->setPatientName("X");
  ctx->deleteObject(b);
  settle();
  ASSERT_GE(recorder.events.size(), 5u);
  EXPECT_EQ(recorder.events.front(), "will");
  EXPECT_EQ(recorder.events.back(), "did");
  EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "will"), 1);
  EXPECT_EQ(uids(*frc), (std::vector<std::string>{"A", "C"}));
}
