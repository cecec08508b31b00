// tavrin-cli demo: the first start's demonstration series, built into the
// library without a window.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/Cli.h"
#include "import/DemoData.h"
#include "import/TransferQueue.h"
#include "model/Series.h"
#include "platform/Threads.h"

namespace cli {
namespace {

bool isDemoUID(const std::string& uid) {
  return uid == import::DemoData::kHeadSeriesInstanceUID || uid == import::DemoData::kSpineSeriesInstanceUID;
}

// Builds both sets on a thread of their own and lets the transfer queue's
// timer import them one at a time, as the first start does; returns when both
// imports have ended.
int demo(const Arguments&, Environment& env) {
  const auto context = env.store().managedObjectContext();
  if (!context) {
    std::fprintf(stderr, "demo: the library could not be opened: %s\n", env.store().lastError().c_str());
    return 1;
  }
  int present = 0;
  for (const auto& s : context->fetchSeries()) {
    if (isDemoUID(s->seriesInstanceUID().value_or("")) && model::isComplete(*s))
      ++present;
  }
  if (present >= 2) {
    std::printf("the demonstration series are in the library already\n");
    return 0;
  }

  const auto queue = import::TransferQueue::create(context);
  std::vector<std::shared_ptr<model::Series>> made;
  std::mutex madeMutex;
  std::atomic<bool> built = false;
  queue->startSeriesTimer();
  std::thread builder([&] {
    import::DemoData demoData([&](std::shared_ptr<model::Series> series) {
      {
        const std::lock_guard g(madeMutex);
        made.push_back(series);
      }
      queue->appendSeries(std::move(series));
    });
    demoData.addDemoData();
    built = true;
  });
  const auto stop = env.stopToken();
  platform::runMainLoopUntil([&] { return (built.load() && queue->isIdle()) || stop.stop_requested(); },
                             std::chrono::hours(1));
  builder.join();
  // Stopped: the running import is cancelled and its files and record go.
  queue->shutdown();
  if (stop.stop_requested()) {
    std::fprintf(stderr, "demo: stopped\n");
    return 130;
  }

  int status = made.size() == 2 ? 0 : 1;
  for (const auto& s : made) {
    const int images = s->imageCount();
    const auto failure = queue->failureReason(s);
    const bool complete = !failure && model::isComplete(*s);
    std::printf("%s\t%d image%s\t%s\n", s->patientName().value_or("").c_str(), images, images == 1 ? "" : "s",
                complete ? "complete" : ("failed: " + failure.value_or("incomplete")).c_str());
    if (!complete) status = 1;
  }
  return status;
}

}  // namespace

void addLibraryCommands(CommandTable& table) {
  table["demo"] = {"demo    build the demonstration series into the library, as the first start does", demo};
}

}  // namespace cli
