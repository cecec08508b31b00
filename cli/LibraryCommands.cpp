// tavrin-cli demo: the first start's demonstration series, built into the
// library without a window.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "cli/Cli.h"
#include "import/DemoData.h"
#include "library/Library.h"
#include "library/TransferQueue.h"
#include "model/Series.h"
#include "platform/Threads.h"

namespace cli {
namespace {

bool isDemoUID(const std::string& uid) {
  return uid == import::DemoData::kHeadSeriesInstanceUID || uid == import::DemoData::kSpineSeriesInstanceUID;
}

// Builds both sets as the first start does, and lets the transfer queue's
// timer import them one at a time; returns when both imports have ended.
int demo(const Arguments&, Environment& env) {
  auto& library = env.seriesLibrary();
  if (const auto opened = library.open(); !opened) {
    std::fprintf(stderr, "demo: the library could not be opened: %s\n", opened.message.c_str());
    return 1;
  }
  int present = 0;
  for (const auto& s : library.managedObjectContext()->fetchSeries()) {
    if (isDemoUID(s->seriesInstanceUID().value_or("")) && model::isComplete(*s))
      ++present;
  }
  if (present >= 2) {
    std::printf("the demonstration series are in the library already\n");
    return 0;
  }

  auto& queue = *library.transferQueue();
  std::vector<std::shared_ptr<model::Series>> made;
  std::mutex madeMutex;
  queue.startSeriesTimer();
  library.startDemoData([&](const std::shared_ptr<model::Series>& series) {
    const std::lock_guard g(madeMutex);
    made.push_back(series);
  });
  const auto stop = env.stopToken();
  platform::runMainLoopUntil([&] { return library.isIdle() || stop.stop_requested(); }, std::chrono::hours(1));
  // Stopped: the running import is cancelled and its files and record go.
  library.shutdown();
  if (stop.stop_requested()) {
    std::fprintf(stderr, "demo: stopped\n");
    return 130;
  }

  int status = made.size() == 2 ? 0 : 1;
  for (const auto& s : made) {
    const int images = s->imageCount();
    const auto failure = queue.failureReason(s);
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
