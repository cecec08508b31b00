#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>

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
  // moveSeries). Called with the context's lock held; ends early (outcome
  // Cancelled) once the token asks it to stop.
  using Retrieval =
      std::function<pacs::Outcome(model::Series& series, const std::string& folder, std::stop_token stop)>;
  // Called after every change of the progress counter (the library list
  // reloads its rows here, on the main thread, and returns when done).
  using ProgressListener = std::function<void(model::Series& series)>;
  // Called once at the end, with the outcome, success or not.
  using Completion = std::function<void(const std::shared_ptr<model::Series>& series, const pacs::Outcome& outcome)>;

  // context may be null (a series outside any store): then nothing is
  // locked or saved.
  explicit SeriesImporter(std::shared_ptr<model::ManagedObjectContext> context);

  void setRetrieval(Retrieval retrieval) { retrieval_ = std::move(retrieval); }
  // A retrieval that cannot be stopped part-way.
  template <class F>
    requires std::is_invocable_r_v<pacs::Outcome, F, model::Series&, const std::string&>
  void setRetrieval(F retrieval) {
    retrieval_ = [retrieval = std::move(retrieval)](model::Series& s, const std::string& folder, std::stop_token) {
      return retrieval(s, folder);
    };
  }
  void setProgressListener(ProgressListener listener) { progressListener_ = std::move(listener); }
  void setCompletion(Completion completion) { completion_ = std::move(completion); }

  // Imports the series (already inserted in the store). A failed retrieval,
  // a folder without one readable image, an unusable Series Instance UID or
  // a failed save stop the import with downloadProgress left below the image
  // count; the outcome says why. A stop asked for through the token ends
  // the import at the next image or block with the outcome Cancelled and
  // the series folder removed; the caller deletes the record.
  pacs::Outcome moveSeriesToClient(const std::shared_ptr<model::Series>& series, std::stop_token stop = {});

  void updateProgressCounter(int n, model::Series& series);

  // Sum of the sizes the file system reports for every entry below path,
  // subdirectories included.
  static std::uint64_t folderSize(const std::string& path);

 private:
  pacs::Outcome run(model::Series& series, const std::stop_token& stop);
  pacs::Outcome save();

  std::shared_ptr<model::ManagedObjectContext> context_;
  Retrieval retrieval_;
  ProgressListener progressListener_;
  Completion completion_;
};

}  // namespace import
