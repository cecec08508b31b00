#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pacs/Outcome.h"

namespace model {
class ManagedObjectContext;
class Series;
}  // namespace model

namespace import {

// The import of one series (`moveSeriesToClient`): brings its DICOM files
// into the series folder unless they are there already, reads their headers,
// decodes every image in slice order into an axial slice file, re-slices the
// axial stack into the coronal and sagittal stacks through files, deletes the
// DICOM files and records the folder size. Runs on whatever thread calls it;
// needs no screen.
class SeriesImporter {
 public:
  // Brings the files of the series into folder (the networking code's
  // moveSeries). Called with the context's lock held.
  using Retrieval = std::function<pacs::Outcome(model::Series& series, const std::string& folder)>;
  // Called after every change of the progress counter (the library list
  // reloads its rows here, on the main thread, and returns when done).
  using ProgressListener = std::function<void(model::Series& series)>;
  // Called once at the end, with the outcome, success or not.
  using Completion = std::function<void(const std::shared_ptr<model::Series>& series, const pacs::Outcome& outcome)>;

  // context may be null (a series outside any store): then nothing is
  // locked or saved.
  explicit SeriesImporter(std::shared_ptr<model::ManagedObjectContext> context);

  void setRetrieval(Retrieval retrieval) { retrieval_ = std::move(retrieval); }
  void setProgressListener(ProgressListener listener) { progressListener_ = std::move(listener); }
  void setCompletion(Completion completion) { completion_ = std::move(completion); }

  // Imports the series (already inserted in the store). A failed retrieval,
  // a folder without one readable image, an unusable Series Instance UID or
  // a failed save stop the import with downloadProgress left below the image
  // count; the outcome says why.
  pacs::Outcome moveSeriesToClient(const std::shared_ptr<model::Series>& series);

  void updateProgressCounter(int n, model::Series& series);

  // Sum of the sizes the file system reports for every entry below path,
  // subdirectories included.
  static std::uint64_t folderSize(const std::string& path);

 private:
  pacs::Outcome run(model::Series& series);
  pacs::Outcome save();

  std::shared_ptr<model::ManagedObjectContext> context_;
  Retrieval retrieval_;
  ProgressListener progressListener_;
  Completion completion_;
};

}  // namespace import
