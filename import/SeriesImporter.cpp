#include "import/SeriesImporter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "import/DicomValues.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace import {
namespace {

// An owned file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool writeAt(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
  return true;
}

// Reads one axial slice file into buffer. A missing or short file (an image
// that failed to decode or never arrived) reads as zeros, so the stacks
// built from it stay well-formed.
void readAxialSlice(const std::string& path, unsigned char* buffer, std::size_t size, bool logShortSlice) {
  std::size_t got = 0;
  if (FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    while (got < size) {
      const ssize_t n = ::read(fd.get(), buffer + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
  }
  if (got < size) {
    std::fill(buffer + got, buffer + size, 0);
    if (logShortSlice) platform::logf(platform::LogLevel::Debug, "slice %s is missing or short (%zu bytes); using zeros", path.c_str(), got);
  }
}

// How many axial slices a pass reads before it writes: each output file then
// gets one write of that many adjacent rows instead of one write per slice.
// The memory stays bounded whatever the number of images.
constexpr int kSlicesPerBlock = 16;
// Columns gathered together in the sagittal pass, so the slices are read
// row by row rather than with a stride of a whole row per sample.
constexpr int kColumnsPerBlock = 32;

// Output files of one pass: each created at its full size (zeros) through a
// temporary file that then replaces the target, and kept open for writing.
class OutputStack {
 public:
  bool create(const std::string& folder, const char* prefix, int count, std::size_t size) {
    files_.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
      const std::string path = model::layout::sliceFilePath(folder, prefix, i);
      std::string temp = path + ".XXXXXX";
      FileDescriptor fd(::mkstemp(temp.data()));
      if (!fd) return false;
      if (::ftruncate(fd.get(), off_t(size)) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
      }
      ::fchmod(fd.get(), 0644);
      files_.push_back(std::move(fd));
    }
    return true;
  }
  int fd(int i) const { return files_[std::size_t(i)].get(); }
  void close() { files_.clear(); }

 private:
  std::vector<FileDescriptor> files_;
};

// A pass keeps one file per row or column open; make room when the soft
// limit is lower than the pass needs.
void ensureOpenFileLimit(int needed) {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> guard(mutex);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = rlim_t(needed) + 256;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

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

std::string dicomPathOf(const std::string& folder, const std::string& modality, const model::Image& image) {
  const std::string sop = image.sopInstanceUID().value_or("");
  if (!isValidModality(modality) || !model::layout::isValidUID(sop)) return {};
  return folder + model::layout::dicomFileName(modality, sop);
}

}  // namespace

SeriesImporter::SeriesImporter(std::shared_ptr<model::ManagedObjectContext> context) : context_(std::move(context)) {}

void SeriesImporter::updateProgressCounter(int n, model::Series& series) {
  series.setDownloadProgress(n);
  if (progressListener_) progressListener_(series);
}

std::uint64_t SeriesImporter::folderSize(const std::string& path) {
  std::uint64_t total = 0;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += std::uint64_t(st.st_size);
  }
  return total;
}

pacs::Outcome SeriesImporter::save() {
  if (!context_) return pacs::Outcome::success();
  const ContextLock lock(context_.get());
  model::StoreError error;
  if (!context_->save(&error)) {
    platform::logf(platform::LogLevel::Error, "Unresolved error %s, %s", error.description().c_str(), error.userInfo.c_str());
    return pacs::Outcome::failure("Could not save the library: " + error.message);
  }
  return pacs::Outcome::success();
}

pacs::Outcome SeriesImporter::moveSeriesToClient(const std::shared_ptr<model::Series>& series, std::stop_token stop) {
  pacs::Outcome outcome = series ? run(*series, stop) : pacs::Outcome::failure("No series to import");
  if (outcome.kind == pacs::OutcomeKind::Cancelled && series) {
    // Nothing half-made stays behind.
    const std::string uid = series->seriesInstanceUID().value_or("");
    if (model::layout::isValidUID(uid)) platform::removeItem(model::layout::seriesFolderPath(uid));
  }
  if (completion_) completion_(series, outcome);
  return outcome;
}

pacs::Outcome SeriesImporter::run(model::Series& series, const std::stop_token& stop) {
  const auto cancelled = [] { return pacs::Outcome::failure(pacs::OutcomeKind::Cancelled, "Transfer cancelled"); };
  pacs::PacsCommands commands(context_);
  const std::string uid = series.seriesInstanceUID().value_or("");
  // The UID names a folder: anything but a real UID could leave it.
  if (!model::layout::isValidUID(uid)) return pacs::Outcome::failure("Invalid Series Instance UID \"" + uid + "\"");
  const std::string folder = model::layout::seriesFolderPath(uid);
  if (!platform::createDirectory(folder)) return pacs::Outcome::failure("Could not create " + folder);

  const int n = series.imageCount();
  // Retrieval, unless every file has arrived already.
  if (static_cast<unsigned>(series.downloadProgress().value_or(0)) < static_cast<unsigned>(n)) {
    pacs::Outcome retrieved;
    {
      const ContextLock lock(context_.get());
      retrieved = retrieval_ ? retrieval_(series, folder, stop) : pacs::Outcome::failure("No PACS retrieval available");
    }
    if (stop.stop_requested()) return cancelled();
    if (!retrieved) {
      // Stop here: the series stays visibly unfinished (below the image
      // count) instead of becoming empty stacks that look complete.
      series.setDownloadProgress(std::min(series.downloadProgress().value_or(0), std::max(n - 1, 0)));
      if (progressListener_) progressListener_(series);
      save();
      return retrieved;
    }
  }
  updateProgressCounter(n, series);

  {
    const ContextLock lock(context_.get());
    commands.getSeriesAndImageInfosFrom(folder, series);
  }
  // Not one file could be read (nothing arrived, or nothing is DICOM): the
  // stacks would be empty yet look complete. Stop as a failed retrieval does.
  if (series.imageAxialSizeX().value_or(0) <= 0 || series.imageAxialSizeY().value_or(0) <= 0) {
    series.setDownloadProgress(std::max(n - 1, 0));
    if (progressListener_) progressListener_(series);
    save();
    return pacs::Outcome::failure("None of the " + std::to_string(n) + " images of the series could be read");
  }
  const auto sorted = series.imagesSortedByKey("zPosition", true);
  const std::string modality = series.seriesModality().value_or("");

  for (int i = 0; i < n; ++i) {
    if (stop.stop_requested()) return cancelled();
    const std::string dicomPath = dicomPathOf(folder, modality, *sorted[std::size_t(i)]);
    const std::string slicePath = model::layout::sliceFilePath(folder, "a_", i);
    if (!dicomPath.empty())
      commands.decompressDicomFile(dicomPath, slicePath);
    else
      platform::removeItem(slicePath);
    updateProgressCounter(n + i + 1, series);
  }
  platform::log("decomp finished");

  const int x = std::max(series.imageAxialSizeX().value_or(0), 0);
  const int y = std::max(series.imageAxialSizeY().value_or(0), 0);
  const std::size_t sliceBytes = std::size_t(x) * std::size_t(y) * 2;

  series.setImageCoronalSizeX(x);
  series.setImageCoronalSizeY(n);
  series.setImageCoronalSizeZ(y);
  series.setImageCoronalPixelSpacingX(series.imageAxialPixelSpacingX());
  series.setImageCoronalPixelSpacingY(series.imageAxialPixelSpacingZ());
  series.setImageCoronalPixelSpacingZ(series.imageAxialPixelSpacingY());

  ensureOpenFileLimit(std::max(x, y));
  const int blockSlices = std::max(1, std::min(kSlicesPerBlock, n));
  std::vector<unsigned char> block(sliceBytes * std::size_t(blockSlices));
  // Reads output slices jb .. jb+count-1 (largest zPosition first) into the block.
  const auto readBlock = [&](int jb, int count, bool logShort) {
    for (int t = 0; t < count; ++t) {
      readAxialSlice(model::layout::sliceFilePath(folder, "a_", n - 1 - (jb + t)), block.data() + std::size_t(t) * sliceBytes,
                     sliceBytes, logShort);
    }
  };
  pacs::Outcome result = pacs::Outcome::success();

  // Coronal pass: coronal file r holds axial row r of every slice, the
  // largest zPosition at the top.
  {
    OutputStack coronal;
    if (!coronal.create(folder, "c_", y, std::size_t(n) * std::size_t(x) * 2))
      result = pacs::Outcome::failure("Could not create the coronal stack in " + folder);
    const std::size_t rowBytes = std::size_t(x) * 2;
    std::vector<unsigned char> rows(rowBytes * std::size_t(blockSlices));
    for (int jb = 0; jb < n; jb += blockSlices) {
      if (stop.stop_requested()) return cancelled();
      const int count = std::min(blockSlices, n - jb);
      if (result) {
        readBlock(jb, count, true);
        for (int r = 0; r < y; ++r) {
          for (int t = 0; t < count; ++t) {
            std::memcpy(rows.data() + std::size_t(t) * rowBytes,
                        block.data() + std::size_t(t) * sliceBytes + std::size_t(r) * rowBytes, rowBytes);
          }
          if (!writeAt(coronal.fd(r), rows.data(), rowBytes * std::size_t(count), off_t(jb) * off_t(rowBytes)))
            result = pacs::Outcome::failure("Could not write the coronal stack in " + folder);
        }
      }
      for (int t = 0; t < count; ++t) updateProgressCounter(2 * n + jb + t + 1, series);
    }
  }

  series.setImageSagittalSizeX(y);
  series.setImageSagittalSizeY(n);
  series.setImageSagittalSizeZ(x);
  series.setImageSagittalPixelSpacingX(series.imageAxialPixelSpacingY());
  series.setImageSagittalPixelSpacingY(series.imageAxialPixelSpacingZ());
  series.setImageSagittalPixelSpacingZ(series.imageAxialPixelSpacingX());

  // Sagittal pass: sagittal file c holds axial column c of every slice.
  {
    OutputStack sagittal;
    if (result && !sagittal.create(folder, "s_", x, std::size_t(n) * std::size_t(y) * 2))
      result = pacs::Outcome::failure("Could not create the sagittal stack in " + folder);
    const std::size_t columnBytes = std::size_t(y) * 2;
    const std::size_t runBytes = columnBytes * std::size_t(blockSlices);  // one column over the block
    std::vector<unsigned char> columns(runBytes * kColumnsPerBlock);
    for (int jb = 0; jb < n; jb += blockSlices) {
      if (stop.stop_requested()) return cancelled();
      const int count = std::min(blockSlices, n - jb);
      if (result) {
        readBlock(jb, count, false);
        for (int c0 = 0; c0 < x; c0 += kColumnsPerBlock) {
          const int width = std::min(kColumnsPerBlock, x - c0);
          for (int t = 0; t < count; ++t) {
            const unsigned char* slice = block.data() + std::size_t(t) * sliceBytes;
            // One column at a time: its writes are sequential, and the rows'
            // cache lines (one holds the whole block of columns) stay warm
            // from one column to the next.
            for (int b = 0; b < width; ++b) {
              const unsigned char* from = slice + (std::size_t(c0) + std::size_t(b)) * 2;
              unsigned char* to = columns.data() + std::size_t(b) * runBytes + std::size_t(t) * columnBytes;
              for (int k = 0; k < y; ++k) {
                to[std::size_t(k) * 2] = from[std::size_t(k) * std::size_t(x) * 2];
                to[std::size_t(k) * 2 + 1] = from[std::size_t(k) * std::size_t(x) * 2 + 1];
              }
            }
          }
          for (int b = 0; b < width; ++b) {
            if (!writeAt(sagittal.fd(c0 + b), columns.data() + std::size_t(b) * runBytes, columnBytes * std::size_t(count),
                         off_t(jb) * off_t(columnBytes)))
              result = pacs::Outcome::failure("Could not write the sagittal stack in " + folder);
          }
        }
      }
      for (int t = 0; t < count; ++t) updateProgressCounter(3 * n + jb + t + 1, series);
    }
  }
  block.clear();
  block.shrink_to_fit();

  for (const auto& image : sorted) {
    if (const std::string path = dicomPathOf(folder, modality, *image); !path.empty()) ::unlink(path.c_str());
  }
  series.setFileSize(static_cast<std::int64_t>(folderSize(folder)));

  if (pacs::Outcome saved = save(); !saved) return saved;
  return result;
}

}  // namespace import
