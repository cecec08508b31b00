#include "import/SeriesImporter.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <vector>

#include <QDateTime>

#include "import/DicomValues.h"
#include "import/FrameChecks.h"
#include "import/HeaderScan.h"
#include "import/ReformatGrid.h"
#include "import/StackPlan.h"
#include "import/StackWriter.h"
#include "import/TwoThreads.h"
#include "import/VolumePlan.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StackList.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Memory.h"

namespace import {

using platform::Outcome;
using platform::OutcomeKind;

// One DICOM file the series' records name, and what its header said.
struct ImportFile {
  std::string sop, path;
  std::vector<std::shared_ptr<model::Image>> images;
  bool arrived = false;
  bool onDisk = false;  // false for a file the scan's header stands for (left out, never copied)
  FileHeader header;  // its frames moved to the job's candidates once the headers are read
};

// The state one import carries from step to step.
struct ImportJob {
  ImportJob(model::Series& s, std::stop_token token) : series(s), stop(std::move(token)) {}
  model::Series& series;
  std::stop_token stop;
  std::string folder, modality;
  int count = 0;  // image records at the start: the unit of the progress counter
  std::vector<ImportFile> files;
  std::vector<SliceCandidate> candidates;
  SeriesPlan stacks;  // every stack: volumes, blocks, or the one stack
  StackPlan plan;     // stack 0, the one every series has
  ReformatGrid grid;  // stack 0's reformats' own grid when it is not regular
  int undecodable = 0;
};

namespace {

// Holds the context's lock (when there is a context) for one section.
class ContextLock {
 public:
  explicit ContextLock(const model::ManagedObjectContext* context) : context_(context) {
    if (context_) context_->lock();
  }
  ~ContextLock() {
    if (context_) context_->unlock();
  }
  ContextLock(const ContextLock&) = delete;
  ContextLock& operator=(const ContextLock&) = delete;

 private:
  const model::ManagedObjectContext* context_;
};

std::string plural(int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// The distinct files the records name, in the order of the records.
std::vector<ImportFile> filesOf(const model::Series& series, const std::string& folder, const std::string& modality) {
  const auto images = series.imagesSortedByKey("index", true);
  // Room for one file a record (most series), so thousands of files are
  // not moved while the list grows.
  std::vector<ImportFile> files;
  files.reserve(images.size());
  std::map<std::string, std::size_t> bySop;
  for (const auto& image : images) {
    const std::string sop = image->sopInstanceUID().value_or("");
    if (auto it = bySop.find(sop); it != bySop.end()) {
      files[it->second].images.push_back(image);
      continue;
    }
    bySop[sop] = files.size();
    ImportFile file;
    file.sop = sop;
    // The modality becomes part of a file name as it is; a UID as the
    // layout names it (a hash of anything that is not a UID).
    if (isValidModality(modality) && !sop.empty())
      file.path = folder + model::layout::dicomFileName(modality, sop);
    file.images.push_back(image);
    files.push_back(std::move(file));
  }
  if (files.size() < images.size()) files.shrink_to_fit();  // frames of multi-frame files
  return files;
}

// A header read elsewhere, as this job's file number source.
FileHeader withSource(const FileHeader& known, std::size_t source) {
  FileHeader header = known;
  for (SliceCandidate& c : header.frames) c.source = source;
  return header;
}

const HeaderValues* middleValues(const ImportJob& job) {
  const auto& slices = job.plan.slices;
  for (std::size_t k = slices.size() / 2, tries = 0; tries < slices.size(); ++tries, k = (k + 1) % slices.size())
    if (const auto& c = slices[k].candidate) return &job.files[job.candidates[*c].source].header.values;
  return nullptr;
}

void recordGeometry(model::Series& s, const StackPlan& plan) {
  const int x = plan.columns, y = plan.rows, n = int(plan.slices.size());
  const float sx = float(plan.columnSpacing), sy = float(plan.rowSpacing);
  // With fewer than two positions there is no distance between slices; a
  // stand-in keeps every spacing positive (only the acquired stack is shown).
  const float sz = plan.sliceSpacing > 0 ? float(plan.sliceSpacing) : sy;
  // The coronal stack has a slice per acquired row, the sagittal one per
  // acquired column; both are as tall as the acquired stack is deep.
  s.setStack(model::Direction::Axial, {x, y, n, sx, sy, sz});
  s.setStack(model::Direction::Coronal, {x, n, y, sx, sz, sy});
  s.setStack(model::Direction::Sagittal, {y, n, x, sy, sz, sx});
  s.setOrientationRowX(plan.orientation[0]);
  s.setOrientationRowY(plan.orientation[1]);
  s.setOrientationRowZ(plan.orientation[2]);
  s.setOrientationColumnX(plan.orientation[3]);
  s.setOrientationColumnY(plan.orientation[4]);
  s.setOrientationColumnZ(plan.orientation[5]);
}

// A stack resampled for its reformats: their rows on the grid (never the
// mean spacing), their columns across the stack axis.
void recordReformatGrid(model::Series& s, const ReformatGrid& grid) {
  if (!grid.resampled()) {
    // A stack imported again may have been resampled before.
    if (s.reformatTop()) {
      s.setReformatTop(std::nullopt);
      s.setReformatAxisScale(std::nullopt);
      s.setReformatShearColumn(std::nullopt);
      s.setReformatShearRow(std::nullopt);
    }
    return;
  }
  const float step = float(grid.step), sx = float(grid.columnSpacing), sy = float(grid.rowSpacing);
  // Between the acquired slice planes: the smallest distance of an uneven
  // stack, never the mean.
  if (grid.irregular) {
    model::StackGeometry axial = s.stack(model::Direction::Axial);
    axial.spacingZ = float(grid.smallestSpacing * grid.axisScale);
    s.setStack(model::Direction::Axial, axial);
  }
  // A reformat's rows are the resampled slice planes; across and along its
  // own slices it keeps the acquired column and row spacings.
  const auto setReformat = [&](model::Direction direction, float across, float along) {
    model::StackGeometry stack = s.stack(direction);
    stack.sizeY = grid.rows;
    stack.spacingX = across;
    stack.spacingY = step;
    stack.spacingZ = along;
    s.setStack(direction, stack);
  };
  setReformat(model::Direction::Coronal, sx, sy);
  setReformat(model::Direction::Sagittal, sy, sx);
  s.setReformatTop(grid.top);
  s.setReformatAxisScale(grid.axisScale);
  s.setReformatShearColumn(grid.shearPerColumn);
  s.setReformatShearRow(grid.shearPerRow);
}

// Where the first slice lies in the patient (linked views place the
// series' reformats by it).
void recordFirstPosition(model::Series& s, const ImportJob& job) {
  const auto& first = job.plan.slices.front().candidate;
  if (!first) return;
  const auto& p = job.candidates[*first].position;
  s.setFirstImagePositionX(p[0]);
  s.setFirstImagePositionY(p[1]);
  s.setFirstImagePositionZ(p[2]);
}

void recordValues(model::Series& s, const HeaderValues& v) {
  s.setImageBitsAllocated(v.bitsAllocated);
  s.setImageBitsStored(v.bitsStored);
  s.setPixelRepresentation(v.pixelRepresentation);
  s.setRescaleSlope(v.rescaleSlope);
  s.setRescaleIntercept(v.rescaleIntercept);
  if (!v.photometricInterpretation.empty()) s.setPhotometricInterpretation(v.photometricInterpretation);
  if (!v.frameOfReferenceUID.empty()) s.setFrameOfReferenceUID(v.frameOfReferenceUID);
  if (v.windowCenter && v.windowWidth) {
    s.setImageWindowCenter(*v.windowCenter);
    s.setImageWindowWidth(*v.windowWidth);
  }
}

// Series Number, Date and Time, which tell the rows of one patient apart.
// A series date without a time is recorded at midnight; values that do not
// parse are left out.
void recordIdentity(model::Series& s, const HeaderValues& v) {
  if (const auto number = strictDecimal(v.seriesNumber); number && *number >= 0 && *number <= 1e9)
    s.setSeriesNumber(static_cast<int>(*number));
  const QDate date = QDate::fromString(QString::fromStdString(v.seriesDate).trimmed(), "yyyyMMdd");
  if (!date.isValid()) return;
  const auto at = [](const QDateTime& moment) {
    return model::Date(std::chrono::milliseconds(moment.toMSecsSinceEpoch()));
  };
  s.setSeriesDate(at(QDateTime(date, QTime(0, 0))));
  const QString digits = QString::fromStdString(v.seriesTime).trimmed().section('.', 0, 0);
  const QTime time = QTime::fromString(digits.left(6).leftJustified(6, '0'), "HHmmss");
  if (!digits.isEmpty() && time.isValid()) s.setSeriesTime(at(QDateTime(date, time)));
}

// The preview of the stack's middle image, while the DICOM files are still
// there (for a picked result whose preview never came).
std::optional<platform::Image> middlePreview(const ImportJob& job) {
  const auto& middle = job.plan.slices[job.plan.slices.size() / 2];
  if (!middle.candidate) return std::nullopt;
  const std::string& path = job.files[job.candidates[*middle.candidate].source].path;
  auto preview = pacs::PacsCommands::generateThumbnailFrom(path, 128);
  platform::removeItem(path + ".bmp");
  return preview;
}

// Files the scan left out for another image's UID with other pixels.
std::string repeatedUIDNote(const model::Series& series) {
  const int n = series.repeatedImageUIDs().value_or(0);
  if (n <= 0) return {};
  return plural(n, "file") + (n == 1 ? " repeats" : " repeat") + " an image UID with other pixels: the first kept";
}

// A series or image "UID" that is no UID: its files are named by a hash.
bool hasInvalidUID(const ImportJob& job) {
  if (!model::layout::isValidUID(job.series.seriesInstanceUID().value_or(""))) return true;
  return std::any_of(job.files.begin(), job.files.end(),
                     [](const ImportFile& f) { return !model::layout::isValidUID(f.sop); });
}

// The slices that hold an image, and whether any of those was lossy compressed.
struct KeptImages {
  int count = 0;
  bool lossy = false;
};
KeptImages keptImagesOf(const ImportJob& job) {
  KeptImages kept;
  for (const StackPlan& stack : job.stacks.stacks) {
    for (const auto& slice : stack.slices) {
      if (!slice.candidate) continue;
      kept.count += 1;
      kept.lossy = kept.lossy || job.files[job.candidates[*slice.candidate].source].header.values.lossyCompressed;
    }
  }
  return kept;
}

// ------------------------------------------------------------ stacks

// What people read about the stacks: images without positions, and the
// images the volumes lack.
std::string stacksNote(const SeriesPlan& plan) {
  std::vector<std::string> parts;
  if (std::any_of(plan.stacks.begin(), plan.stacks.end(), [](const StackPlan& s) { return s.acquiredOnly; }))
    parts.push_back("no position: no reformats");
  if (plan.kind == StackKind::Volumes) {
    int missing = 0, volumes = 0;
    for (const StackPlan& s : plan.stacks) {
      missing += s.gaps();
      volumes += s.gaps() > 0 ? 1 : 0;
    }
    if (missing > 0)
      parts.push_back(plural(missing, "image") + " missing in " + plural(volumes, "volume") + " (shown black)");
  }
  std::string note;
  for (const auto& part : parts) note += (note.empty() ? "" : "; ") + part;
  return note;
}

// A stack's entry in the series' list: its label, the geometry the series'
// own attributes would hold for it (with its reformats' grid, if resampled),
// its gaps.
model::StackEntry stackEntryOf(const StackPlan& plan, const std::string& label, const ReformatGrid* grid) {
  const auto scratch = model::Series::create();
  recordGeometry(*scratch, plan);
  if (grid) recordReformatGrid(*scratch, *grid);
  const auto i = [](const std::optional<int>& v) { return v.value_or(0); };
  const auto f = [](const std::optional<float>& v) { return double(v.value_or(0)); };
  const model::Series& g = *scratch;
  model::StackEntry e;
  e.label = label;
  for (const model::Direction direction : model::kDirections) {
    const model::StackGeometry stack = g.stack(direction);
    const auto at = std::size_t(3 * model::indexOf(direction));
    e.sizes[at] = i(stack.sizeX);
    e.sizes[at + 1] = i(stack.sizeY);
    e.sizes[at + 2] = i(stack.sizeZ);
    e.spacings[at] = f(stack.spacingX);
    e.spacings[at + 1] = f(stack.spacingY);
    e.spacings[at + 2] = f(stack.spacingZ);
  }
  e.orientation = plan.orientation;
  for (std::size_t k = 0; k < plan.slices.size(); ++k)
    if (!plan.slices[k].candidate) e.gaps.push_back(int(k));
  e.acquiredOnly = plan.acquiredOnly;
  return e;
}

// The series' stack attributes: none for one plain stack (as every series
// had before), else what each stack is. Only stack 0's reformats are
// resampled (on grid, when it is not regular).
void recordStacks(model::Series& s, const SeriesPlan& plan, const ReformatGrid& grid) {
  const bool special = plan.stacks.size() > 1 || plan.stacks.front().acquiredOnly || plan.gaps() > 0;
  if (!special) {
    if (s.stackList()) s.setStackList(std::nullopt);
    if (s.stackKind()) s.setStackKind(std::nullopt);
    if (s.stackCount()) s.setStackCount(std::nullopt);
    return;
  }
  std::vector<model::StackEntry> entries;
  for (std::size_t k = 0; k < plan.stacks.size(); ++k)
    entries.push_back(stackEntryOf(plan.stacks[k], plan.labels[k], k == 0 ? &grid : nullptr));
  s.setStackList(model::encodeStacks(entries));
  if (plan.stacks.size() > 1) {
    s.setStackCount(int(plan.stacks.size()));
    s.setStackKind(plan.kind == StackKind::Blocks ? model::kStackKindBlocks : model::kStackKindVolumes);
  } else {
    if (s.stackCount()) s.setStackCount(std::nullopt);
    if (s.stackKind()) s.setStackKind(std::nullopt);
  }
}

// Every slice file of the series, its other stacks' folders included.
void removeAllSliceFiles(const std::string& folder) {
  removeSliceFiles(folder);
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && it->path().filename().string().rfind(model::kStackFolderPrefix, 0) == 0)
      doomed.push_back(it->path());
  for (const auto& path : doomed) fs::remove_all(path, ec);
}

// The files and frames stack k's slices come from, in slice order.
std::vector<SliceSource> sourcesOf(const ImportJob& job, const StackPlan& plan) {
  std::vector<SliceSource> sources;
  sources.reserve(plan.slices.size());
  for (const auto& slice : plan.slices) {
    if (!slice.candidate) {
      sources.push_back({});
      continue;
    }
    const SliceCandidate& c = job.candidates[*slice.candidate];
    const ImportFile& file = job.files[c.source];
    sources.push_back({file.path, c.frame, c.tile ? std::nullopt : file.header.rawSamples, c.tile});
  }
  return sources;
}

// What the row says about what the import did not bring.
std::string importNoteOf(const ImportJob& job) {
  std::vector<std::string> parts;
  const int expected = int(job.files.size());
  const int arrived = int(std::count_if(job.files.begin(), job.files.end(), [](const ImportFile& f) { return f.arrived; }));
  if (arrived < expected) parts.push_back(std::to_string(arrived) + " of " + plural(expected, "image") + " arrived");
  if (std::string leftOut = leftOutNote(job.plan.leftOut); !leftOut.empty()) parts.push_back(std::move(leftOut));
  if (job.undecodable > 0) parts.push_back(plural(job.undecodable, "image") + " could not be decoded (shown black)");
  if (std::string repeated = repeatedUIDNote(job.series); !repeated.empty()) parts.push_back(std::move(repeated));
  if (hasInvalidUID(job)) parts.push_back("invalid UID");
  if (std::string grid = job.grid.note(); !grid.empty()) parts.push_back(std::move(grid));
  if (std::string stacks = stacksNote(job.stacks); !stacks.empty()) parts.push_back(std::move(stacks));
  std::string note;
  for (const auto& part : parts) note += (note.empty() ? "" : "; ") + part;
  return note;
}

}  // namespace

SeriesImporter::SeriesImporter(std::shared_ptr<model::ManagedObjectContext> context) : context_(std::move(context)) {}

void SeriesImporter::updateProgressCounter(int n, model::Series& series) {
  series.setDownloadProgress(n);
  if (progressListener_) progressListener_(series);
}

void SeriesImporter::advanceProgress(model::Series& series, int target) {
  for (int p = series.downloadProgress().value_or(0) + 1; p <= target; ++p) updateProgressCounter(p, series);
}

Outcome SeriesImporter::save() {
  if (!context_) return Outcome::success();
  const ContextLock lock(context_.get());
  if (const auto saved = context_->save(); !saved) {
    platform::logf("Unresolved error %s, %s", saved.error.description().c_str(), saved.error.userInfo.c_str());
    return Outcome::failure(OutcomeKind::Disk, "Could not save the library: " + saved.error.message);
  }
  return Outcome::success();
}

Outcome SeriesImporter::moveSeriesToClient(const std::shared_ptr<model::Series>& series, std::stop_token stop) {
  Outcome outcome = Outcome::failure(OutcomeKind::Failed, "No series to import");
  if (series) {
    ImportJob job(*series, std::move(stop));
    outcome = run(job);
  }
  if (completion_) completion_(series, outcome);
  return outcome;
}

Outcome SeriesImporter::run(ImportJob& job) {
  using Step = Outcome (SeriesImporter::*)(ImportJob&);
  for (const Step step : {&SeriesImporter::prepareFolder, &SeriesImporter::retrieve, &SeriesImporter::scanHeaders,
                          &SeriesImporter::planStack, &SeriesImporter::writeStacks, &SeriesImporter::cleanUp}) {
    // A stop asked for while a step ran ends the job before the next one.
    if (job.stop.stop_requested() && !job.folder.empty()) return cancel(job);
    if (Outcome outcome = (this->*step)(job); !outcome) return outcome;
  }
  return Outcome::success();
}

Outcome SeriesImporter::prepareFolder(ImportJob& job) {
  const std::string uid = job.series.seriesInstanceUID().value_or("");
  if (uid.empty()) return Outcome::failure(OutcomeKind::BadData, "No Series Instance UID");
  job.folder = model::layout::seriesFolderPath(uid);
  job.modality = job.series.seriesModality().value_or("");
  job.count = job.series.imageCount();
  if (!platform::createDirectory(job.folder)) return Outcome::failure(OutcomeKind::Disk, "Could not create " + job.folder);
  return Outcome::success();
}

Outcome SeriesImporter::retrieve(ImportJob& job) {
  const int n = job.count;
  // Retrieval, unless every file has arrived already.
  if (static_cast<unsigned>(job.series.downloadProgress().value_or(0)) < static_cast<unsigned>(n)) {
    // Without the context's lock: a transfer takes minutes, and another
    // import (one restarted at start-up, say) must not wait it out. The
    // retrieval reads the series' keys through the record's own lock.
    const Outcome retrieved = retrieval_ ? retrieval_(job.series, job.folder, job.stop)
                                         : Outcome::failure(OutcomeKind::Network, "No PACS retrieval available");
    if (job.stop.stop_requested() || retrieved.kind == OutcomeKind::Cancelled) return cancel(job);
    if (!retrieved) {
      {
        const ContextLock lock(context_.get());
        // Stop here: the series stays visibly unfinished (below the image
        // count) instead of becoming empty stacks that look complete.
        job.series.setDownloadProgress(std::min(job.series.downloadProgress().value_or(0), std::max(n - 1, 0)));
        // Kept, so that the row still offers to retry it after a restart.
        job.series.setImportFailure(retrieved.message);
      }
      if (progressListener_) progressListener_(job.series);
      // The retrieval's failure is the one to tell; a failed save logs itself.
      static_cast<void>(save());
      return retrieved;
    }
  }
  updateProgressCounter(n, job.series);
  return Outcome::success();
}

Outcome SeriesImporter::scanHeaders(ImportJob& job) {
  // The records are read here, under the context's lock; the headers on two
  // threads without it.
  std::vector<std::optional<double>> recordedZ;
  {
    const ContextLock lock(context_.get());
    job.files = filesOf(job.series, job.folder, job.modality);
    for (const ImportFile& file : job.files) {
      const auto z = file.images.front()->zPosition();
      recordedZ.push_back(z ? std::optional<double>(*z) : std::nullopt);
    }
  }
  // A header read before is only good where it placed every frame itself:
  // a file without positions takes its place from this job's records.
  const auto knownHeaderOf = [&](const std::string& sop) -> const FileHeader* {
    if (!knownHeaders_) return nullptr;
    const auto it = knownHeaders_->find(sop);
    return it != knownHeaders_->end() && it->second && it->second->positionsStated ? it->second.get() : nullptr;
  };
  forEachOnTwoThreads(job.files.size(), job.stop, [&](std::size_t i) {
    ImportFile& file = job.files[i];
    file.onDisk = !file.path.empty() && platform::fileExists(file.path);
    const FileHeader* known = knownHeaderOf(file.sop);
    // A file the disk import did not copy, because its header (read by the
    // scan) already rules it out, is as good as read.
    file.arrived = file.onDisk || (known && !file.path.empty());
    if (!file.arrived) {
      file.header.problem = LeftOut::NotArrived;
    } else if (known) {
      file.header = withSource(*known, i);
      if (file.onDisk) markMismatchedFrames(file.path, file.header);
    } else {
      file.header = scanCheckedFile(file.path, i, recordedZ[i]);
    }
  }, [](std::size_t) {});
  // Read once: the scan's headers are not wanted again by this import.
  knownHeaders_.reset();
  if (job.stop.stop_requested()) return cancel(job);
  // The frames become the candidates (moved, not copied, into a list of
  // the exact size): thousands of files would otherwise hold every frame
  // twice, and more while the list grows.
  std::size_t count = 0;
  for (const ImportFile& file : job.files) count += file.header.problem ? 1 : file.header.frames.size();
  job.candidates.reserve(count);
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    ImportFile& file = job.files[i];
    if (file.header.problem) {
      SliceCandidate c;
      c.source = i;
      c.problem = file.header.problem;
      job.candidates.push_back(c);
    } else {
      std::move(file.header.frames.begin(), file.header.frames.end(), std::back_inserter(job.candidates));
      std::vector<SliceCandidate>().swap(file.header.frames);
    }
  }
  // The copies of thousands of headers, freed on the threads that read them.
  platform::returnFreedMemory();
  if (std::none_of(job.files.begin(), job.files.end(), [](const ImportFile& f) { return f.arrived; }))
    return stopBeforeWriting(job, Outcome::failure(OutcomeKind::BadData,
                                                   "None of the " + plural(job.count, "image") + " of the series arrived"));
  return Outcome::success();
}

Outcome SeriesImporter::planStack(ImportJob& job) {
  job.stacks = import::planSeries(job.candidates);
  job.plan = job.stacks.stacks.front();
  if (!job.stacks.usable()) {
    const std::string why = leftOutNote(job.stacks.leftOut);
    return stopBeforeWriting(job, Outcome::failure(OutcomeKind::BadData, "None of the " + plural(job.count, "image") +
                                                                             " of the series could be used" +
                                                                             (why.empty() ? "" : " (" + why + ")")));
  }
  if (job.stop.stop_requested()) return cancel(job);
  bool needsPreview = false;
  {
    // The main thread reads the record meanwhile (the library's rows).
    const ContextLock lock(context_.get());
    recordGeometry(job.series, job.plan);
    job.grid = planReformatGrid(job.plan, job.candidates);
    recordReformatGrid(job.series, job.grid);
    recordFirstPosition(job.series, job);
    recordStacks(job.series, job.stacks, job.grid);
    if (const HeaderValues* values = middleValues(job)) {
      recordValues(job.series, *values);
      recordIdentity(job.series, *values);
    }
    needsPreview = !job.series.previewImage();
  }
  if (needsPreview) {
    if (auto preview = middlePreview(job)) {
      const ContextLock lock(context_.get());
      job.series.setPreviewImage(*preview);
    }
  }
  return Outcome::success();
}

Outcome SeriesImporter::writeStacks(ImportJob& job) {
  int total = 0;
  for (const StackPlan& stack : job.stacks.stacks) total += int(stack.slices.size());
  const int n = job.count;
  // Three of the four steps per image are the pass over every stack; the
  // last one is the clean-up, so 4N is reached only when everything is done.
  int before = 0;
  const auto progress = [&](int done) {
    const int all = before + done;
    const long target = long(n) + (3L * n * all) / total - (all == total ? 1 : 0);
    advanceProgress(job.series, int(std::max<long>(target, n)));
  };
  removeAllSliceFiles(job.folder);  // stacks an earlier import left
  job.undecodable = 0;
  for (std::size_t k = 0; k < job.stacks.stacks.size(); ++k) {
    const StackPlan& stack = job.stacks.stacks[k];
    const std::string folder = model::stackFolderPath(job.series.seriesInstanceUID().value_or(""), int(k));
    if (k > 0 && !platform::createDirectory(folder))
      return stopAfterFailedWrite(job, Outcome::failure(OutcomeKind::Disk, "Could not create " + folder));
    const WrittenStacks written =
        import::writeStacks(folder, sourcesOf(job, stack), stack.rows, stack.columns, progress, job.stop);
    job.undecodable += written.undecodable;
    if (written.outcome.kind == OutcomeKind::Cancelled) return cancel(job);
    if (!written.outcome) return stopAfterFailedWrite(job, written.outcome);
    before += int(stack.slices.size());
  }
  if (job.undecodable >= total - job.stacks.gaps()) {
    removeAllSliceFiles(job.folder);
    return stopBeforeWriting(job, Outcome::failure(OutcomeKind::BadData, "None of the " + plural(job.count, "image") +
                                                                             " of the series could be decoded"));
  }
  if (job.grid.resampled()) {
    const HeaderValues* values = middleValues(job);
    const Outcome resampled = resampleReformats(job.folder, job.grid, job.plan.rows, job.plan.columns,
                                                values && values->pixelRepresentation == 1, job.stop);
    if (resampled.kind == OutcomeKind::Cancelled) return cancel(job);
    if (!resampled) return stopAfterFailedWrite(job, resampled);
  }
  platform::log("decomp finished");
  return Outcome::success();
}

Outcome SeriesImporter::cleanUp(ImportJob& job) {
  // Freeing the files' cached pages is most of an unlink: two cores share it.
  forEachOnTwoThreads(job.files.size(), std::stop_token{}, [&](std::size_t i) {
    if (job.files[i].onDisk) ::unlink(job.files[i].path.c_str());
  }, [](std::size_t) {});
  {
    const ContextLock lock(context_.get());
    matchRecordsToSlices(job);
    const std::string note = importNoteOf(job);
    if (!note.empty())
      job.series.setImportNote(note);
    else if (job.series.importNote())
      job.series.setImportNote(std::nullopt);
    if (job.series.importFailure()) job.series.setImportFailure(std::nullopt);
    const KeptImages kept = keptImagesOf(job);
    job.series.setImagesKept(kept.count);
    job.series.setLossyCompressed(kept.lossy);
    job.series.setImageAxialSizeZ(int(job.plan.slices.size()));
    job.series.setFileSize(static_cast<std::int64_t>(platform::folderSize(job.folder, platform::FolderCount::AllEntries)));
    job.series.setDownloadProgress(model::kProgressStepsPerImage * job.series.imageCount());
  }
  if (Outcome saved = save(); !saved) return saved;
  if (progressListener_) progressListener_(job.series);
  return Outcome::success();
}

void SeriesImporter::matchRecordsToSlices(ImportJob& job) {
  // One record per slice of every stack: a multi-frame object gives one per
  // frame, a mosaic one per tile; a gap of the first stack takes the record
  // of an image that never came; what was left out loses its record.
  std::vector<std::shared_ptr<model::Image>> spare;
  for (const ImportFile& file : job.files)
    if (!file.arrived || file.header.problem) spare.insert(spare.end(), file.images.begin(), file.images.end());
  std::vector<std::shared_ptr<model::Image>> kept;
  std::map<std::size_t, std::size_t> taken;  // file -> its records in use
  const auto newImage = [&](int index) {
    auto image = model::Image::create();
    image->setIndex(index);
    job.series.addImagesObject(image);
    return image;
  };
  for (std::size_t stack = 0; stack < job.stacks.stacks.size(); ++stack) {
    const StackPlan& plan = job.stacks.stacks[stack];
    for (std::size_t k = 0; k < plan.slices.size(); ++k) {
      const auto& slice = plan.slices[k];
      // A gap of a series of several stacks has a record only where an
      // image never came.
      if (!slice.candidate && spare.empty() && job.stacks.stacks.size() > 1) continue;
      std::shared_ptr<model::Image> image;
      if (slice.candidate) {
        const SliceCandidate& c = job.candidates[*slice.candidate];
        const ImportFile& file = job.files[c.source];
        std::size_t& used = taken[c.source];
        if (used < file.images.size()) {
          image = file.images[used];
        } else {
          image = newImage(int(k));
          image->setSopInstanceUID(file.sop);
        }
        ++used;
        if (file.header.multiFrame) image->setFrameNumber(c.frame + 1);
      } else if (!spare.empty()) {
        image = spare.back();
        spare.pop_back();
      } else {
        image = newImage(int(k));
      }
      image->setSlicePosition(slice.position);
      image->setZPosition(float(slice.position));
      if (stack > 0)
        image->setStackIndex(int(stack));
      else if (image->stackIndex())
        image->setStackIndex(std::nullopt);
      kept.push_back(image);
    }
  }
  std::sort(kept.begin(), kept.end());
  for (const auto& image : job.series.images()) {
    if (std::binary_search(kept.begin(), kept.end(), image)) continue;
    if (context_ && image->managedObjectContext())
      context_->deleteObject(image);
    else
      job.series.removeImagesObject(image);
  }
}

Outcome SeriesImporter::stopBeforeWriting(ImportJob& job, Outcome why) {
  job.series.setDownloadProgress(std::max(job.count - 1, 0));
  job.series.setImportFailure(why.message);
  if (progressListener_) progressListener_(job.series);
  // Why it stopped is the failure to tell; a failed save logs itself.
  static_cast<void>(save());
  return why;
}

Outcome SeriesImporter::stopAfterFailedWrite(ImportJob& job, Outcome why) {
  // The DICOM files stay for the next attempt; the counter stays where a
  // finished retrieval leaves it, so the next start retries the import.
  removeAllSliceFiles(job.folder);
  job.series.setImportFailure(why.message);
  job.series.setDownloadProgress(job.count);
  if (progressListener_) progressListener_(job.series);
  static_cast<void>(save());  // as above
  platform::logf("import failed: %s", why.message.c_str());
  return why;
}

Outcome SeriesImporter::cancel(ImportJob& job) {
  if (stopKeepsFiles_ && stopKeepsFiles_->load()) {
    if (!job.folder.empty()) removeSliceFiles(job.folder);
    return Outcome::failure(OutcomeKind::Cancelled, "Import paused");
  }
  // The folder is the library's own copy (a retrieval's files, or files
  // copied from disk); the caller deletes the record, so nothing in it is
  // wanted any more.
  platform::removeItem(job.folder);
  return Outcome::failure(OutcomeKind::Cancelled, "Import cancelled");
}

}  // namespace import
