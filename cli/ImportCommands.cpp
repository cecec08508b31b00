// tavrin-cli import PATH... / list: bring the series of folders, DICOMDIR
// media and archives into the library, and show what the library holds.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/Cli.h"
#include "import/DicomValues.h"
#include "import/DiskImport.h"
#include "import/DiskScan.h"
#include "library/TransferQueue.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StackList.h"
#include "platform/Memory.h"
#include "platform/Threads.h"
#include "render/StackOrientation.h"

namespace cli {
namespace {

std::string counted(int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

void printSkipped(const import::SkippedFiles& skipped) {
  if (skipped.total() == 0) return;
  std::printf("skipped %s: %d not DICOM, %d not CT or MR images, %d unreadable, %d with unusable UIDs, "
              "%d pointing outside their folder\n",
              counted(skipped.total(), "file").c_str(), skipped.notDicom, skipped.otherKind, skipped.unreadable, skipped.unusableUID,
              skipped.refusedEntries);
}

// A line that counts up on a terminal while headers are read (slow media
// take minutes); nothing when the output goes to a file.
import::DiskScan::Progress terminalProgress() {
  if (!isatty(STDERR_FILENO)) return {};
  return [](int done, int total) {
    if (total > 0) std::fprintf(stderr, "\rreading headers: %d of %d file%s", done, total, total == 1 ? "" : "s");
    if (total > 0 && done == total) std::fprintf(stderr, "\n");
  };
}

// What became of a series the queue took: imported, or why not.
std::string finalOutcome(const import::DiskImport::SeriesResult& r, const library::TransferQueue& queue) {
  if (r.result != import::DiskImport::Result::Queued || !r.series) return import::describe(r);
  if (const auto failure = queue.failureReason(r.series)) return "failed: " + *failure;
  return model::isComplete(*r.series) ? "imported" : "failed: incomplete";
}

// The images of a series: found, and kept when the import left some out
// ("63 of 4725 images kept: 4662 images left out: duplicate position").
std::string imagesText(const import::DiskImport::SeriesResult& r) {
  const auto kept = r.series ? r.series->imagesKept() : std::nullopt;
  if (!kept || *kept >= r.images) return counted(r.images, "image");
  const std::string note = r.series->importNote().value_or("");
  return std::to_string(*kept) + " of " + counted(r.images, "image") + " kept" + (note.empty() ? "" : ": " + note);
}

// Scans the paths, hands every new series to a transfer queue, as the
// library screen does, and waits until the queue has imported them all.
int importPaths(const Arguments& args, Environment& env) {
  if (args.positional.empty()) {
    std::fprintf(stderr, "usage: tavrin-cli import PATH...  (folders, DICOMDIR files, zip archives)\n");
    return 2;
  }
  // The headers are read while the library opens: opening a new library
  // takes as long as the toolkit's dictionary, which the scan waits for.
  std::jthread dictionary(import::loadDataDictionary);
  import::ScanResult scan;
  platform::Outcome opened;
  {
    const std::jthread scanning([&] { scan = import::DiskScan(env.stopToken(), terminalProgress()).scan(args.positional); });
    opened = env.seriesLibrary().open();
  }
  if (!opened) {
    std::fprintf(stderr, "import: cannot open the library: %s\n", opened.message.c_str());
    return 1;
  }
  if (!scan.outcome) {
    std::fprintf(stderr, "import: %s\n", scan.outcome.message.c_str());
    return scan.outcome.kind == platform::OutcomeKind::Cancelled ? 130 : 1;
  }
  printSkipped(scan.skipped);
  if (scan.series.empty()) {
    std::fprintf(stderr, "import: no CT or MR image series found\n");
    return 1;
  }

  const auto queue = env.seriesLibrary().sharedTransferQueue();
  const std::stop_token stop = env.stopToken();
  const auto results = import::DiskImport(queue).run(scan.series, stop);
  // The queue's imports have what they need of the scan (its headers too):
  // what is left of it would only stay in memory. Extracted files stay.
  std::vector<import::FoundSeries>().swap(scan.series);
  queue->startSeriesTimer();
  platform::runMainLoopUntil([&] { return queue->isIdle() || stop.stop_requested(); }, std::chrono::hours(24));
  if (stop.stop_requested()) {
    // Ctrl+C: running imports stop and leave neither files nor records.
    queue->shutdown();
    std::fprintf(stderr, "import: stopped\n");
    return 130;
  }
  queue->stopSeriesTimer();
  // What the imports freed goes back before the process ends: its exit
  // pages in every library's closing code on top of what it holds.
  platform::returnFreedMemory();

  int status = 0;
  for (const auto& r : results) {
    const std::string outcome = finalOutcome(r, *queue);
    const std::string images = imagesText(r);
    std::printf("%s\t%s\t%s\n", r.uid.c_str(), images.c_str(), outcome.c_str());
    if (r.series) {
      const auto note = r.series->importNote();
      if (note && images.find(*note) == std::string::npos) std::printf("note: %s\n", note->c_str());
    }
    if (outcome != "imported" && r.result != import::DiskImport::Result::AlreadyInLibrary) status = 1;
  }
  return status;
}

// The volumes of a 4-D series ("21"), or its orientation blocks ("3 blocks").
std::string stacksText(const model::Series& s) {
  const int count = std::max(1, s.stackCount().value_or(1));
  if (s.stackKind().value_or("") == model::kStackKindBlocks) return std::to_string(count) + " blocks";
  return std::to_string(count);
}

int listSeries(const Arguments&, Environment& env) {
  if (const auto opened = env.store().open(); !opened) {
    std::fprintf(stderr, "list: cannot open the library: %s\n", opened.message.c_str());
    return 1;
  }
  const auto context = env.store().managedObjectContext();
  std::printf("UID\tpatient\tmodality\timages\tprogress\tfileSize\taxial\tsagittal\tcoronal\tvolumes\n");
  for (const auto& s : context->fetchSeries()) {
    // Each plane's view as shown: width x height x slices.
    const render::StackOrientation orientation = render::StackOrientation::of(*s);
    std::array<std::array<std::optional<int>, 3>, 3> stacks{};
    for (const model::Direction d : model::kDirections) {
      const model::StackGeometry g = s->stack(d);
      stacks[std::size_t(model::indexOf(d))] = {g.sizeX, g.sizeY, g.sizeZ};
    }
    const auto size = [&](render::Plane plane) {
      const int stack = orientation.stackShowing(plane);
      const auto& v = stacks[std::size_t(stack)];
      const auto shown = orientation.transform(stack).shownSize(v[0].value_or(0), v[1].value_or(0));
      return std::to_string(shown[0]) + "x" + std::to_string(shown[1]) + "x" + std::to_string(v[2].value_or(0));
    };
    std::printf("%s\t%s\t%s\t%d\t%d\t%lld\t%s\t%s\t%s\t%s\n", s->seriesInstanceUID().value_or("").c_str(),
                s->patientName().value_or("").c_str(), s->seriesModality().value_or("").c_str(), s->imageCount(),
                s->downloadProgress().value_or(0), static_cast<long long>(s->fileSize().value_or(0)),
                size(render::Plane::Axial).c_str(), size(render::Plane::Sagittal).c_str(),
                size(render::Plane::Coronal).c_str(), stacksText(*s).c_str());
  }
  return 0;
}

}  // namespace

void addImportCommands(CommandTable& table) {
  table["import"] = {"import PATH...  import the CT and MR series of folders, DICOMDIR files and archives",
                     importPaths};
  table["list"] = {"list          one line per stored series", listSeries};
}

}  // namespace cli
