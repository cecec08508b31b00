#pragma once
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "import/DiskScan.h"
#include "import/LocalSeries.h"
#include "platform/Outcome.h"

namespace model {
class ManagedObjectContext;
class Series;
}  // namespace model

namespace import {

class SeriesIntake;

// A found series as records made the way a search makes them (outside the
// store): one image per file, in the order of `index`, with its source file.
LocalSeries makeLocalSeries(const FoundSeries& found);

// Per file of found: whether the stack planned from the scan's headers
// leaves out its every frame (an import given the same headers plans the
// same stack), so that it need not be copied, read or removed. Only headers
// that placed their frames themselves count, as the import takes only
// those, and only uncompressed ones (a compressed frame is checked against
// its stream at the import); empty when any file lacks one.
std::vector<bool> filesTheStackLeavesOut(const FoundSeries& found);


// Copies the files of the series into its series folder under
// "<modality>.<SOP UID>", makes its preview from the middle image and marks
// the files as arrived (downloadProgress = image count), so the import needs
// no retrieval and no longer needs the source. On failure or cancel the
// folder is removed again. progress is told the files copied so far.
platform::Outcome stageSeries(const LocalSeries& local, std::stop_token stop = {},
                              const std::function<void(int copied)>& progress = {});

// Brings series found on disk into the library through the transfer queue,
// the same way as a series chosen from a PACS search.
class DiskImport {
 public:
  enum class Result { Queued, AlreadyInLibrary, Failed, Cancelled };
  struct SeriesResult {
    std::shared_ptr<model::Series> series;  // the record handed to the queue, if it was
    std::string uid;
    int images = 0;
    Result result = Result::Failed;
    platform::Outcome outcome;
  };
  // Told now and then: files copied so far and of how many in all.
  using Progress = std::function<void(int copied, int total)>;

  explicit DiskImport(std::shared_ptr<SeriesIntake> queue);

  // Whether a series of this UID is stored complete, waits in the queue or
  // is being imported: then it is not imported again. A stored copy that
  // failed or was cut off is not known: importing it again retries it.
  bool isKnown(const std::string& uid) const;

  // For each chosen series in turn, on the calling thread: refuses it when
  // it is known, else copies it and appends it to the queue. A stop request
  // ends the work after removing the copy in progress; series already handed
  // to the queue stay there, complete.
  std::vector<SeriesResult> run(const std::vector<FoundSeries>& chosen, std::stop_token stop = {},
                                const Progress& progress = {});

 private:
  std::shared_ptr<SeriesIntake> queue_;
};

// Short words for a result, as the command line and the screens print them.
std::string describe(const DiskImport::SeriesResult& result);

}  // namespace import
