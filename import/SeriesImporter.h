#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>

#include "pacs/Outcome.h"
#include "platform/Outcome.h"

namespace model {
class ManagedObjectContext;
class Series;
}  // namespace model

namespace import {

struct ImportJob;
struct FileHeader;

// The import of one series (`moveSeriesToClient`), as a job of named steps:
// retrieve the DICOM files (unless they are there already) -> scan their
// headers -> plan the stack (order along the slice normal, what is left out)
// -> decode and write the three stacks in one pass -> clean up (DICOM files
// removed, records and notes saved). Each step returns its outcome; the job
// can be stopped between steps and between bands of slices. Runs on
// whatever thread calls it; needs no screen.
class SeriesImporter {
 public:
  // Brings the files of the series into folder (the networking code's
  // moveSeries), stopping early when stop is requested. Called without the
  // context's lock: other imports go on meanwhile.
  using RetrievalFunction =
      std::function<pacs::Outcome(model::Series& series, const std::string& folder, std::stop_token stop)>;
  // A RetrievalFunction that can also be made from, and called like, one
  // that knows no stop token (folder only).
  struct Retrieval : RetrievalFunction {
    using RetrievalFunction::RetrievalFunction;
    using RetrievalFunction::operator();
    Retrieval() = default;
    template <typename F>
      requires(!std::is_invocable_v<F&, model::Series&, const std::string&, std::stop_token> &&
               std::is_invocable_r_v<pacs::Outcome, F&, model::Series&, const std::string&>)
    Retrieval(F f)  // NOLINT: converts like the function it stands for
        : RetrievalFunction([f = std::move(f)](model::Series& s, const std::string& folder, std::stop_token) mutable {
            return f(s, folder);
          }) {}
    pacs::Outcome operator()(model::Series& s, const std::string& folder) const {
      return RetrievalFunction::operator()(s, folder, std::stop_token{});
    }
  };
  // Called after every change of the progress counter (the library list
  // reloads its rows here, on the main thread, and returns when done).
  using ProgressListener = std::function<void(model::Series& series)>;
  // Headers already read (by a disk scan of the files the series' folder
  // holds copies of), by SOP Instance UID: the header pass takes them
  // instead of reading those files again.
  using KnownHeaders = std::map<std::string, std::shared_ptr<const FileHeader>>;
  // Called once at the end, with the outcome, success or not.
  using Completion = std::function<void(const std::shared_ptr<model::Series>& series, const pacs::Outcome& outcome)>;

  // context may be null (a series outside any store): then nothing is
  // locked or saved.
  explicit SeriesImporter(std::shared_ptr<model::ManagedObjectContext> context);

  void setRetrieval(Retrieval retrieval) { retrieval_ = std::move(retrieval); }
  void setProgressListener(ProgressListener listener) { progressListener_ = std::move(listener); }
  void setCompletion(Completion completion) { completion_ = std::move(completion); }
  void setKnownHeaders(std::shared_ptr<const KnownHeaders> headers) { knownHeaders_ = std::move(headers); }
  // When the flag is set at a stop, the import keeps the DICOM files that
  // arrived (the transfer goes on at the next start) and removes only the
  // stacks it began.
  void setStopKeepsFiles(std::shared_ptr<const std::atomic<bool>> flag) { stopKeepsFiles_ = std::move(flag); }

  // Imports the series (already inserted in the store). A failed retrieval,
  // a folder without one usable image or an unusable Series Instance UID
  // stop the import with downloadProgress below the image count and the
  // reason in importFailure; a file
  // that cannot be written keeps the DICOM files, leaves downloadProgress
  // below four times the count and records importFailure; a stop gives
  // Cancelled after removing the files the import made (the caller deletes
  // the record). Images left out, or that never arrived, are named in
  // importNote.
  platform::Outcome moveSeriesToClient(const std::shared_ptr<model::Series>& series, std::stop_token stop = {});

  void updateProgressCounter(int n, model::Series& series);

 private:
  platform::Outcome run(ImportJob& job);
  platform::Outcome prepareFolder(ImportJob& job);
  platform::Outcome retrieve(ImportJob& job);
  platform::Outcome scanHeaders(ImportJob& job);
  platform::Outcome planStack(ImportJob& job);
  platform::Outcome writeStacks(ImportJob& job);
  platform::Outcome cleanUp(ImportJob& job);
  void matchRecordsToSlices(ImportJob& job);
  // Ends a job that stopped: progress below the count, the reason saved.
  platform::Outcome stopBeforeWriting(ImportJob& job, platform::Outcome why);
  platform::Outcome stopAfterFailedWrite(ImportJob& job, platform::Outcome why);
  platform::Outcome cancel(ImportJob& job);
  // Steps the counter one by one up to target (listeners see every value).
  void advanceProgress(model::Series& series, int target);
  platform::Outcome save();

  std::shared_ptr<model::ManagedObjectContext> context_;
  Retrieval retrieval_;
  ProgressListener progressListener_;
  Completion completion_;
  std::shared_ptr<const KnownHeaders> knownHeaders_;
  std::shared_ptr<const std::atomic<bool>> stopKeepsFiles_;
};

}  // namespace import
