// The import worker raises a series' progress while the main thread reads the
// library and saves; every access goes through the context's lock. Run under
// ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>

#include "model/FetchedResultsController.h"
#include "platform/Threads.h"
#include "tests/model/StoreFixture.h"

using namespace model;
using testsupport::StoreFixture;

TEST_F(StoreFixture, WorkerProgressAndMainThreadReadsDoNotRace) {
  auto ctx = open();
  auto s = makeSeries("9.1", 20, Date(std::chrono::seconds(5)));
  ctx->insertObject(s);
  ASSERT_TRUE(ctx->save());
  FetchedResultsController frc(ctx, FetchRequest{});
  ASSERT_TRUE(frc.performFetch());

  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 1; i <= 2000; ++i) {
      s->setDownloadProgress(i);
      if (i % 500 == 0) {
        const std::lock_guard g(ctx->mutex());  // as the import's final save
        s->setFileSize(std::int64_t{i} * 1024);
        ctx->save();
      }
    }
    done = true;
  });
  long long observed = 0;
  while (!done) {
    for (const auto& series : frc.fetchedObjects()) {
      observed += series->downloadProgress().value_or(0);
      observed += series->imageCount();
      for (const auto& img : series->images()) observed += img->index().value_or(0);
    }
    ctx->hasChanges();
    ctx->save();
    QCoreApplication::processEvents();
  }
  worker.join();
  platform::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_GT(observed, 0);
  EXPECT_EQ(s->downloadProgress(), 2000);
  EXPECT_TRUE(ctx->save());
  EXPECT_EQ(open()->fetchSeries()[0]->downloadProgress(), 2000);
}
