#include "import/DiskImport.h"

#include <QDate>
#include <chrono>
#include <filesystem>

#include "import/TransferQueue.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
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

void makePreview(model::Series& series, const std::string& folder) {
  const auto images = series.imagesSortedByKey("index", true);
  if (images.empty()) return;
  const auto& middle = images[images.size() / 2];
  const std::string path =
      folder + model::layout::dicomFileName(series.seriesModality().value_or(""), middle->sopInstanceUID().value_or(""));
  if (auto preview = pacs::PacsCommands::generateThumbnailFrom(path, 128)) series.setPreviewImage(*preview);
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

std::shared_ptr<model::Series> findStoredSeries(const model::ManagedObjectContext& context, const std::string& uid) {
  for (const auto& s : context.fetchSeries())
    if (s->seriesInstanceUID().value_or("") == uid) return s;
  return nullptr;
}

platform::Outcome stageSeries(const LocalSeries& local, std::stop_token stop,
                              const std::function<void(int)>& progress) {
  model::Series& s = *local.series;
  const std::string uid = s.seriesInstanceUID().value_or("");
  // The UID names the folder: anything else could name another one.
  if (!model::layout::isValidUID(uid))
    return platform::Outcome::failure(platform::OutcomeKind::BadData, "Unusable Series Instance UID \"" + uid + "\"");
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
  for (std::size_t i = 0; i < images.size() && i < local.files.size(); ++i) {
    if (stop.stop_requested()) return undo(cancelled());
    const std::string target = folder + model::layout::dicomFileName(modality, images[i]->sopInstanceUID().value_or(""));
    std::error_code ec;
    fs::copy_file(local.files[i], target, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return undo(platform::Outcome::failure(platform::OutcomeKind::Disk,
                                             "Could not copy " + local.files[i] + ": " + ec.message()));
    if (progress) progress(static_cast<int>(i) + 1);
  }
  makePreview(s, folder);
  s.setDownloadProgress(static_cast<int>(images.size()));
  return platform::Outcome::success();
}

DiskImport::DiskImport(std::shared_ptr<TransferQueue> queue) : queue_(std::move(queue)) {}

bool DiskImport::isKnown(const std::string& uid) const {
  if (findStoredSeries(*queue_->managedObjectContext(), uid)) return true;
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
      const LocalSeries local = makeLocalSeries(found);
      r.outcome = stageSeries(local, stop, [&](int copied) {
        if (progress) progress(copiedBefore + copied, total);
      });
      if (r.outcome) {
        r.series = local.series;
        queue_->appendSeries(local.series);
        r.result = Result::Queued;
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
