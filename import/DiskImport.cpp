#include "import/DiskImport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "import/HeaderScan.h"
#include "import/StackPlan.h"
#include "import/VolumePlan.h"
#include "import/SeriesIntake.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"

namespace import {
namespace {

namespace fs = std::filesystem;

std::optional<model::Date> parseDate(const std::string& yyyymmdd) {
  const QDate date = QDate::fromString(QString::fromStdString(yyyymmdd), "yyyyMMdd");
  if (!date.isValid()) return std::nullopt;
  return model::Date(std::chrono::milliseconds(date.startOfDay().toMSecsSinceEpoch()));
}

platform::Outcome cancelled() {
  return platform::Outcome::failure(platform::OutcomeKind::Cancelled, "Cancelled");
}

// Whether the files fit on the library's volume with room for the three
// slice stacks, which take about three times as much again while the files
// are still there.
bool fitsInLibrary(const std::vector<std::string>& files, const std::string& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    if (!ec) bytes += size;
  }
  std::error_code ec;
  const auto space = fs::space(folder, ec);
  return ec || space.available > 4 * bytes;
}

std::error_code lastError() { return {errno, std::generic_category()}; }

// The bytes through the program, where the kernel cannot copy between the
// two files itself.
std::error_code copyThroughBuffer(int in, int out) {
  std::vector<char> buffer(std::size_t(1) << 18);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return {};
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer.data() + written, std::size_t(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return lastError();
      written += w;
    }
  }
}

// The bytes copied inside the kernel, without a pass through the program.
std::error_code copyContents(int in, int out, off_t size) {
  for (off_t left = size; left > 0;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && left == size && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
      return copyThroughBuffer(in, out);
    if (n < 0) return lastError();
    if (n == 0) break;  // the file ended early
    left -= n;
  }
  return {};
}

// A copy that shares the original's blocks where the file system can clone
// (they part on the first write to either, so the original stays as it
// is), else one made by the kernel. Never a link: the library's file must
// not change with the original.
std::error_code copyFile(const std::string& from, const std::string& to) {
  const platform::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return lastError();
  const platform::FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return lastError();
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return {};
  return copyContents(in.get(), out.get(), st.st_size);
}

// The copies of one series, on two threads: a copy is mostly the kernel
// moving pages, which both cores can share. Progress is told on the
// calling thread.
class SeriesCopy {
 public:
  struct Job {
    std::string from, to;
  };
  explicit SeriesCopy(std::vector<Job> jobs) : jobs_(std::move(jobs)) {}

  platform::Outcome run(const std::stop_token& stop, const std::function<void(int)>& progress) {
    {
      std::jthread helper([this, &stop] { copyUntilDone(stop, {}); });
      copyUntilDone(stop, progress);
    }
    if (failure_) return *failure_;
    if (done_.load() < int(jobs_.size())) return cancelled();
    if (progress) reportUpTo(done_.load(), progress);
    return platform::Outcome::success();
  }

 private:
  void copyUntilDone(const std::stop_token& stop, const std::function<void(int)>& progress) {
    while (!failed_.load() && !stop.stop_requested()) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= jobs_.size()) return;
      if (const std::error_code ec = copyFile(jobs_[i].from, jobs_[i].to)) {
        fail("Could not copy " + jobs_[i].from + ": " + ec.message());
        return;
      }
      const int done = done_.fetch_add(1) + 1;
      if (progress) reportUpTo(done, progress);
    }
  }

  // Every count in turn, as one thread copying would tell them.
  void reportUpTo(int done, const std::function<void(int)>& progress) {
    while (reported_ < done) progress(++reported_);
  }

  void fail(const std::string& message) {
    const std::lock_guard lock(mutex_);
    if (!failure_) failure_ = platform::Outcome::failure(platform::OutcomeKind::Disk, message);
    failed_ = true;
  }

  const std::vector<Job> jobs_;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> failed_{false};
  int reported_ = 0;  // the calling thread's alone
  std::mutex mutex_;
  std::optional<platform::Outcome> failure_;
};

void makePreview(model::Series& series, const std::string& folder) {
  const auto images = series.imagesSortedByKey("index", true);
  if (images.empty()) return;
  const auto& middle = images[images.size() / 2];
  const std::string path =
      folder + model::layout::dicomFileName(series.seriesModality().value_or(""), middle->sopInstanceUID().value_or(""));
  if (auto preview = pacs::PacsCommands::generateThumbnailFrom(path, 128)) series.setPreviewImage(*preview);
  // The bitmap was only the way to the preview: it must not stay among the
  // series' files (nor count in its size).
  platform::removeItem(path + ".bmp");
}

DiskImport::Result admissionResult(SeriesIntake::Admission admission) {
  switch (admission) {
    case SeriesIntake::Admission::Queued: return DiskImport::Result::Queued;
    case SeriesIntake::Admission::AlreadyInLibrary:
    case SeriesIntake::Admission::AlreadyQueued: return DiskImport::Result::AlreadyInLibrary;
    case SeriesIntake::Admission::Refused: break;
  }
  return DiskImport::Result::Failed;
}

// The headers the scan read, for the import of the copies.
std::shared_ptr<const SeriesImporter::KnownHeaders> knownHeadersOf(const FoundSeries& found) {
  auto headers = std::make_shared<SeriesImporter::KnownHeaders>();
  for (const FoundFile& f : found.files)
    if (f.header) (*headers)[f.sopInstanceUID] = f.header;
  return headers;
}

}  // namespace

LocalSeries makeLocalSeries(const FoundSeries& found) {
  LocalSeries local;
  local.series = model::Series::create();
  model::Series& s = *local.series;
  s.setSeriesInstanceUID(found.seriesInstanceUID);
  if (!found.studyInstanceUID.empty()) s.setStudyInstanceUID(found.studyInstanceUID);
  s.setSeriesDescription(found.description);
  s.setSeriesModality(found.modality);
  s.setPatientName(found.patientName);
  if (!found.patientID.empty()) s.setPatientID(found.patientID);
  if (auto date = parseDate(found.birthDate)) s.setPatientBirthDate(*date);
  s.setTimeStamp(std::chrono::system_clock::now());
  s.setImageAxialSizeZ(static_cast<int>(found.files.size()));
  if (found.repeatedUIDs > 0) s.setRepeatedImageUIDs(found.repeatedUIDs);
  s.setDownloadProgress(0);
  for (std::size_t i = 0; i < found.files.size(); ++i) {
    const FoundFile& f = found.files[i];
    auto image = model::Image::create();
    image->setIndex(static_cast<int>(i));
    image->setSopInstanceUID(f.sopInstanceUID);
    image->setZPosition(static_cast<float>(f.sliceLocation.value_or(double(i))));
    s.addImagesObject(image);
    local.files.push_back(f.path);
  }
  return local;
}

std::vector<bool> filesTheStackLeavesOut(const FoundSeries& found) {
  std::size_t count = 0;
  for (const FoundFile& f : found.files) {
    const auto& header = f.header;
    if (!header || !header->positionsStated) return {};
    // A compressed frame is checked against its stream only at the import,
    // which may then plan otherwise: such series are copied whole.
    if (!header->problem && !header->rawSamples) return {};
    count += header->problem ? 1 : header->frames.size();
  }
  // At its size from the start: thousands of candidates are not moved while
  // the list grows.
  std::vector<SliceCandidate> candidates;
  candidates.reserve(count);
  for (std::size_t i = 0; i < found.files.size(); ++i) {
    const auto& header = found.files[i].header;
    if (header->problem) {
      SliceCandidate c;
      c.source = i;
      c.problem = header->problem;
      candidates.push_back(c);
      continue;
    }
    for (SliceCandidate c : header->frames) {
      c.source = i;
      candidates.push_back(c);
    }
  }
  // The import's own planner: every stack it makes (volumes, blocks) keeps its files.
  const SeriesPlan plan = planSeries(candidates);
  if (plan.stacks.empty()) return {};
  std::vector<bool> leftOut(found.files.size(), true);
  for (const StackPlan& stack : plan.stacks)
    for (const auto& slice : stack.slices)
      if (slice.candidate) leftOut[candidates[*slice.candidate].source] = false;
  return leftOut;
}

platform::Outcome stageSeries(const LocalSeries& local, std::stop_token stop,
                              const std::function<void(int)>& progress) {
  model::Series& s = *local.series;
  const std::string uid = s.seriesInstanceUID().value_or("");
  if (uid.empty()) return platform::Outcome::failure(platform::OutcomeKind::BadData, "No Series Instance UID");
  const std::string folder = model::layout::seriesFolderPath(uid);
  if (!platform::createDirectory(folder))
    return platform::Outcome::failure(platform::OutcomeKind::Disk, "Could not create " + folder);
  const auto images = s.imagesSortedByKey("index", true);
  const std::string modality = s.seriesModality().value_or("");
  if (!fitsInLibrary(local.files, folder)) {
    platform::removeItem(folder);
    return platform::Outcome::failure(platform::OutcomeKind::Disk, "Not enough free space for the series");
  }
  auto undo = [&](platform::Outcome outcome) {
    platform::removeItem(folder);
    return outcome;
  };
  std::vector<SeriesCopy::Job> jobs;
  int notCopied = 0;  // told as done at once
  for (std::size_t i = 0; i < images.size() && i < local.files.size(); ++i) {
    if (i < local.leftOutByScan.size() && local.leftOutByScan[i]) {
      ++notCopied;
      continue;
    }
    jobs.push_back({local.files[i], folder + model::layout::dicomFileName(modality, images[i]->sopInstanceUID().value_or(""))});
  }
  const auto copiedSoFar = [&](int copied) {
    if (progress) progress(notCopied + copied);
  };
  if (platform::Outcome copied = SeriesCopy(std::move(jobs)).run(stop, copiedSoFar); !copied) return undo(copied);
  // A stop asked for while the last files were copied still holds: the
  // copy may have been finished by the other thread by then.
  if (stop.stop_requested())
    return undo(cancelled());
  makePreview(s, folder);
  s.setDownloadProgress(static_cast<int>(images.size()));
  return platform::Outcome::success();
}

DiskImport::DiskImport(std::shared_ptr<SeriesIntake> queue) : queue_(std::move(queue)) {}

bool DiskImport::isKnown(const std::string& uid) const {
  // A stored copy that is not complete (failed, or cut off) is imported again.
  if (const auto stored = queue_->storedSeriesWithUID(uid))
    return model::isComplete(*stored) || queue_->isImporting(stored) || queue_->isWaiting(stored);
  auto sameUID = [&](const std::shared_ptr<model::Series>& s) { return s && s->seriesInstanceUID().value_or("") == uid; };
  if (sameUID(queue_->currentlyFetchingSeries())) return true;
  for (const auto& s : queue_->seriesQueue())
    if (sameUID(s)) return true;
  return false;
}

std::vector<DiskImport::SeriesResult> DiskImport::run(const std::vector<FoundSeries>& chosen, std::stop_token stop,
                                                      const Progress& progress) {
  int total = 0;
  for (const auto& f : chosen) total += static_cast<int>(f.files.size());
  int copiedBefore = 0;
  std::vector<SeriesResult> results;
  for (const auto& found : chosen) {
    SeriesResult r{nullptr, found.seriesInstanceUID, found.imageCount(), Result::Failed, {}};
    if (stop.stop_requested()) {
      r.result = Result::Cancelled;
      r.outcome = cancelled();
    } else if (isKnown(found.seriesInstanceUID)) {
      r.result = Result::AlreadyInLibrary;
      r.outcome = platform::Outcome::failure(platform::OutcomeKind::Refused, "Already in the library");
    } else {
      LocalSeries local = makeLocalSeries(found);
      // The queue's import takes the scan's headers: what they rule out
      // need not be copied.
      local.leftOutByScan = filesTheStackLeavesOut(found);
      r.outcome = stageSeries(local, stop, [&](int copied) {
        if (progress) progress(copiedBefore + copied, total);
      });
      if (r.outcome) {
        // The same series may have reached the library or the queue while
        // the files were copied.
        const auto admitted = queue_->appendSeries(local.series, knownHeadersOf(found));
        r.series = admitted.existing ? admitted.existing : local.series;
        r.result = admissionResult(admitted.admission);
        if (r.result == Result::AlreadyInLibrary)
          r.outcome = platform::Outcome::failure(platform::OutcomeKind::Refused, "Already in the library");
        else if (r.result == Result::Failed)
          r.outcome = platform::Outcome::failure(platform::OutcomeKind::Failed, "The transfer queue refused the series");
      } else {
        r.result = r.outcome.kind == platform::OutcomeKind::Cancelled ? Result::Cancelled : Result::Failed;
      }
    }
    copiedBefore += static_cast<int>(found.files.size());
    results.push_back(std::move(r));
  }
  return results;
}

std::string describe(const DiskImport::SeriesResult& result) {
  switch (result.result) {
    case DiskImport::Result::Queued: return "queued";
    case DiskImport::Result::AlreadyInLibrary: return "already in the library";
    case DiskImport::Result::Cancelled: return "cancelled";
    case DiskImport::Result::Failed: break;
  }
  return "failed: " + result.outcome.message;
}

}  // namespace import
