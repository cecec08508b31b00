#pragma once
#include <memory>
#include <string>
#include <vector>

#include "import/SeriesImporter.h"

namespace model {
class Series;
}

namespace import {

// Where series brought in from disk go: the library's transfer queue. What
// an import from disk asks of it, so that it needs nothing above this
// folder.
class SeriesIntake {
 public:
  virtual ~SeriesIntake() = default;

  enum class Admission { Queued, AlreadyInLibrary, AlreadyQueued, Refused };
  struct AppendResult {
    Admission admission = Admission::Refused;
    std::shared_ptr<model::Series> existing;
  };
  // Takes a series (outside the store) to import; headers: what a disk scan
  // read of the files staged in its folder. Any thread.
  virtual AppendResult appendSeries(std::shared_ptr<model::Series> series,
                                    std::shared_ptr<const SeriesImporter::KnownHeaders> headers = nullptr) = 0;
  // The stored series with this Series Instance UID, if any.
  virtual std::shared_ptr<model::Series> storedSeriesWithUID(const std::string& uid) const = 0;
  virtual bool isImporting(const std::shared_ptr<model::Series>& series) const = 0;
  virtual bool isWaiting(const std::shared_ptr<model::Series>& series) const = 0;
  virtual std::shared_ptr<model::Series> currentlyFetchingSeries() const = 0;
  virtual std::vector<std::shared_ptr<model::Series>> seriesQueue() const = 0;
};

}  // namespace import
