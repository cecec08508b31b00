#include "import/StackWriter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "import/Decoders.h"
#include "model/StorageLayout.h"

namespace import {
namespace {

// Slices decoded per band: each output file then gets one write of that
// many adjacent rows instead of one write per slice.
constexpr int kSlicesPerBand = 16;
// Columns gathered together for the sagittal files, so the slices are read
// row by row rather than with a stride of a whole row per sample.
constexpr int kColumnsPerBlock = 32;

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

// A whole file, written in place.
bool writeFile(const std::string& path, const unsigned char* data, std::size_t size) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd && writeAt(fd.get(), data, size, 0);
}

// Output files of one reformat: each created at its full size (zeros)
// through a temporary file that then replaces the target, and kept open.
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

 private:
  std::vector<FileDescriptor> files_;
};

// Both reformats keep one file per row or column open; make room when the
// soft limit is lower than that.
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

// The one pass: a band of decoded slices at a time into all three outputs.
class Pass {
 public:
  Pass(std::string folder, const std::vector<SliceSource>& slices, int rows, int columns)
      : folder_(std::move(folder)),
        slices_(slices),
        n_(int(slices.size())),
        x_(columns),
        y_(rows),
        sliceBytes_(std::size_t(columns) * std::size_t(rows) * 2),
        band_(std::max(1, std::min(kSlicesPerBand, n_))) {}

  platform::Outcome createOutputs() {
    ensureOpenFileLimit(x_ + y_);
    if (!coronal_.create(folder_, "c_", y_, std::size_t(n_) * std::size_t(x_) * 2))
      return diskFailure("Could not create the coronal stack in " + folder_);
    if (!sagittal_.create(folder_, "s_", x_, std::size_t(n_) * std::size_t(y_) * 2))
      return diskFailure("Could not create the sagittal stack in " + folder_);
    block_.resize(sliceBytes_ * std::size_t(band_));
    rows_.resize(std::size_t(x_) * 2 * std::size_t(band_));
    columns_.resize(std::size_t(y_) * 2 * std::size_t(band_) * kColumnsPerBlock);
    return platform::Outcome::success();
  }

  // Slices first .. first+count-1 (acquired order).
  platform::Outcome writeBand(int first, int count) {
    for (int t = 0; t < count; ++t) {
      unsigned char* slice = block_.data() + std::size_t(t) * sliceBytes_;
      decodeInto(slices_[std::size_t(first + t)], slice);
      if (!writeFile(model::layout::sliceFilePath(folder_, "a_", first + t), slice, sliceBytes_))
        return diskFailure("Could not write the axial stack in " + folder_);
    }
    if (!writeCoronal(first, count)) return diskFailure("Could not write the coronal stack in " + folder_);
    if (!writeSagittal(first, count)) return diskFailure("Could not write the sagittal stack in " + folder_);
    return platform::Outcome::success();
  }

  int undecodable() const { return undecodable_; }

 private:
  static platform::Outcome diskFailure(const std::string& what) {
    return platform::Outcome::failure(platform::OutcomeKind::Disk, what + ": " + std::strerror(errno));
  }

  void decodeInto(const SliceSource& source, unsigned char* slice) {
    bool ok = false;
    if (!source.path.empty()) {
      // The samples are little-endian on disk as in memory on our targets.
      ok = decoder_.decode(source.path, source.frame, y_, x_, reinterpret_cast<std::uint16_t*>(slice));
      if (!ok) ++undecodable_;
    }
    if (!ok) std::memset(slice, 0, sliceBytes_);
  }

  // Row j of a reformat holds acquired slice N-1-j: the band's slices land
  // in adjacent rows, last slice first.
  int firstRow(int first, int count) const { return n_ - first - count; }
  const unsigned char* sliceOfRow(int count, int t) const {
    return block_.data() + std::size_t(count - 1 - t) * sliceBytes_;
  }

  bool writeCoronal(int first, int count) {
    const std::size_t rowBytes = std::size_t(x_) * 2;
    const off_t offset = off_t(firstRow(first, count)) * off_t(rowBytes);
    for (int r = 0; r < y_; ++r) {
      for (int t = 0; t < count; ++t)
        std::memcpy(rows_.data() + std::size_t(t) * rowBytes, sliceOfRow(count, t) + std::size_t(r) * rowBytes,
                    rowBytes);
      if (!writeAt(coronal_.fd(r), rows_.data(), rowBytes * std::size_t(count), offset)) return false;
    }
    return true;
  }

  bool writeSagittal(int first, int count) {
    const std::size_t columnBytes = std::size_t(y_) * 2;
    const std::size_t runBytes = columnBytes * std::size_t(count);  // one column over the band
    const off_t offset = off_t(firstRow(first, count)) * off_t(columnBytes);
    const std::size_t stride = std::size_t(x_) * 2;
    for (int c0 = 0; c0 < x_; c0 += kColumnsPerBlock) {
      const int width = std::min(kColumnsPerBlock, x_ - c0);
      for (int t = 0; t < count; ++t) {
        const unsigned char* slice = sliceOfRow(count, t);
        // One column at a time: its writes are sequential, and the rows'
        // cache lines (one holds the whole block of columns) stay warm.
        for (int b = 0; b < width; ++b) {
          const unsigned char* from = slice + (std::size_t(c0) + std::size_t(b)) * 2;
          unsigned char* to = columns_.data() + std::size_t(b) * runBytes + std::size_t(t) * columnBytes;
          for (int k = 0; k < y_; ++k) {
            to[std::size_t(k) * 2] = from[std::size_t(k) * stride];
            to[std::size_t(k) * 2 + 1] = from[std::size_t(k) * stride + 1];
          }
        }
      }
      for (int b = 0; b < width; ++b)
        if (!writeAt(sagittal_.fd(c0 + b), columns_.data() + std::size_t(b) * runBytes, runBytes, offset)) return false;
    }
    return true;
  }

  const std::string folder_;
  const std::vector<SliceSource>& slices_;
  const int n_, x_, y_;
  const std::size_t sliceBytes_;
  const int band_;
  OutputStack coronal_, sagittal_;
  std::vector<unsigned char> block_, rows_, columns_;
  FrameDecoder decoder_;
  int undecodable_ = 0;
};

}  // namespace

WrittenStacks writeStacks(const std::string& folder, const std::vector<SliceSource>& slices, int rows, int columns,
                          const std::function<void(int done)>& progress, std::stop_token stop) {
  WrittenStacks result;
  if (slices.empty() || rows <= 0 || columns <= 0) {
    result.outcome = platform::Outcome::failure(platform::OutcomeKind::BadData, "No slice to write");
    return result;
  }
  Pass pass(folder, slices, rows, columns);
  result.outcome = pass.createOutputs();
  const int n = int(slices.size());
  for (int first = 0; result.outcome && first < n; first += kSlicesPerBand) {
    if (stop.stop_requested()) {
      result.outcome = platform::Outcome::failure(platform::OutcomeKind::Cancelled, "Import cancelled");
      break;
    }
    const int count = std::min(kSlicesPerBand, n - first);
    result.outcome = pass.writeBand(first, count);
    if (result.outcome && progress) progress(first + count);
  }
  result.undecodable = pass.undecodable();
  return result;
}

void removeSliceFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool slice = name.size() > 2 && (name.rfind("a_", 0) == 0 || name.rfind("c_", 0) == 0 || name.rfind("s_", 0) == 0);
    if (slice) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) fs::remove(path, ec);
}

}  // namespace import
